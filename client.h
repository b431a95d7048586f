#pragma once

#include <string>

// Asks at the console for one transaction and what to do with it, then hands
// it to create_transaction or rate. Prompts go to standard error, failure
// lines to standard output.
void client();

// Sends `trans` and a line feed to the transaction server on 127.0.0.1:8000
// and closes the connection. Prints the dial failure line if it cannot connect.
void create_transaction(std::string trans);

// Sends `trans` as create_transaction does, then waits on 127.0.0.1:9000 for
// the server to connect back and prints "Message from server: " and the first
// line it sends. Prints a failure line and ends at the first step that fails.
void rate(std::string trans);

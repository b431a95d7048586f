// The operations the program is made of: the dialogue that composes one
// transaction, and the two things it can do with it.
#pragma once

struct Text;

// Asks at the console for one transaction and what to do with it, then hands
// it to create_transaction or rate. Prompts go to standard error, failure
// lines to standard output.
void client();

// Sends `trans` and a line feed to the transaction server on 127.0.0.1:8000
// and closes the connection. Prints a failure line if it cannot connect or
// the line cannot be written. The record stays the caller's.
void create_transaction(Text &trans);

// Sends `trans` as create_transaction does, then waits on 127.0.0.1:9000 for
// the server to connect back and prints "Message from server: " and the first
// line it sends. Connections that provably are not the server's answer are
// closed unread and told on standard error. Prints a failure line and ends at
// the first step that fails; if it cannot listen, it sends nothing. The
// record stays the caller's.
void rate(Text &trans);

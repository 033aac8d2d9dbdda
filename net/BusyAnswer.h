// The answer of a connection the server does not serve (too many connections in all or from
// one address, no descriptor left): "ERR " + text for a command client, "503" for a web client,
// told apart by the bytes it has sent so far. Nothing is waited for.
#pragma once

// Sends the answer without blocking, ends the sending side and discards what has arrived; the
// caller closes the descriptor.
void answerBusy(int descriptor, const char* text);

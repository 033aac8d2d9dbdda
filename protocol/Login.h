// The login side of a connection: the commands "login", "newAccount" and "changePassword",
// the check of a password through PAM by way of the root gate, and the generated passwords of
// new accounts with the mail that delivers them. The dispatcher calls these with the decoded
// arguments; each returns normally on success (the reply texts are below) and throws an
// Exception whose text is the error reply otherwise.
#pragma once

#include <string>

#include "foundation/String.h"

class Accounts;
class ConfigSnapshot;

// What the login commands depend on from the configuration; filled by the caller so the logic
// runs without a loaded configuration in tests.
struct LoginSettings {
    bool pam = false;              // `PAM`: passwords are checked by PAM through the root gate
    bool managedAccounts = false;  // `managedAccounts`: clients may not create accounts
    String rootGatePath;           // `rootGatePath`: the privileged gate program
    String mailProgram{"mail"};    // the mail program (searched on PATH when it has no "/")

    // The values of active (the settings in effect); throws its accessor errors.
    static LoginSettings fromSettings(const ConfigSnapshot& active);
};

// Reply texts of the three commands on success ("OK " + text).
extern const char loginCompleted[];       // "LOGIN completed"
extern const char newAccountAdded[];      // "added"
extern const char passwordChangedText[];  // ""

// "login" with the decoded user id and clear password. With protocol version 1 or 2 nothing is
// checked and the connection stays anonymous. Otherwise the check waits for the turn of peer
// (the client's address, PasswordThrottle.h); with PAM the password is checked by checkPAM,
// without it against the accounts file. On success userId takes the id and passwordHash the
// stored hash (with PAM a fresh hash of the password); on failure both stay as they were, the
// failure counts against peer, and the Exception carries the reply ("Unknown user.", "Invalid
// password.", "Could not authenticate with PAM", "timeout", the accounts file's read errors).
void loginCommand(Accounts& accounts, const LoginSettings& settings, int protocolVersion,
                  const char* id, const char* password, const std::string& peer, String& userId,
                  String& passwordHash);

// "newAccount" with the decoded user id and e-mail address: checks the id, adds an account
// with a generated password and mails the password to the address; when the mail fails the
// account is removed again. Errors: "Ask the admin for an account!", "reserved user name",
// "invalid user name", "invalid e-mail address", "ID already in use.", the accounts file's
// errors, "Sending an eMail to " + address + " failed.".
void newAccountCommand(Accounts& accounts, const LoginSettings& settings, const char* id,
                       const char* address);

// "changePassword" with the decoded clear password: stores its strong hash
// (hashAccountPassword), whether or not PAM is on. Needs a logged-in connection: "Not logged in."
// when passwordHash is still the "unknown" constant; then the accounts file's errors.
void changePasswordCommand(Accounts& accounts, const LoginSettings& settings, const String& userId,
                           const String& passwordHash, const char* newPassword);

// Runs the gate program with "-pam", writes id + "\n" + password + "\n" to it and reads its
// output lines, each with a time-out of 30 seconds. Returns when it ends with status 0 and
// some line contained "authenticated"; throws "Could not authenticate with PAM" otherwise
// ("timeout" when the gate stays silent). An id or password with a control character is
// refused without running the gate: it could forge the gate's second input line.
void checkPAM(const char* gatePath, const char* id, const char* password);

// Throws "reserved user name" or "invalid user name" when id may not name a new account: it
// also names files and directories inside the log and project directories.
void checkNewAccountId(const char* id);

// A new password: 8 capital letters A..Z drawn uniformly from the kernel's secure random
// source. Throws an Exception when the source fails (never a weak fallback).
String generateAccountPassword();

// Runs `program -s subject -- address` directly (no shell), writes body to its standard input
// and returns whether it ended with status 0. A program that cannot be found or started
// counts as a failure. Its output is discarded.
bool sendMail(const char* program, const char* subject, const char* address, const char* body);

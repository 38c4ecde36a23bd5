// Passwords at the terminal: reading one without echo, and generating one.
//
// ReadPassword switches the terminal's echo off for the one line it reads
// and switches it back on afterwards, also when the process is interrupted
// while it waits (the signal is then delivered as usual), so the shell is
// never left without echo.
//
// Thread safety: ReadPassword changes the terminal and the process's signal
// handlers while it runs; call it from the process's main task only.
// GeneratePassword may be called from any thread.
#ifndef QV_13_CMD_QUORVANE_PASSWORD_H_
#define QV_13_CMD_QUORVANE_PASSWORD_H_

#include <string>

#include "01_vocab/base/error.h"

namespace qv::quorvane {

inline constexpr std::size_t kGeneratedPasswordLength = 22;

// One line from fd (without its line end), read with echo off. Fails when fd
// is not a terminal, on a read error, and at the end of input before any
// character.
Result<std::string> ReadPassword(int fd);

// kGeneratedPasswordLength characters from the secure random source that
// meet the password rule (user::CheckPassword).
std::string GeneratePassword();

}  // namespace qv::quorvane

#endif  // QV_13_CMD_QUORVANE_PASSWORD_H_

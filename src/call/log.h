// The diagnostic log: human-readable records of calls that a caller got
// wrong. Every call writes one record; whether it could be written never
// changes what an export returns.
#pragma once

namespace kestrune::call {

// Append one record "/* P:<process> T:<thread> <functionName>(): <message> */"
// to the log file, the message formatted from `format` and the arguments
// after it. A null `functionName` or `format` is written as "(NULL)". If the
// log file cannot be opened, the user is told so and nothing else happens;
// after a written record the thread's error code is 0.
void CI_VarLogEntry(const char *functionName, const char *format, ...) noexcept __attribute__((format(printf, 2, 3)));

}  // namespace kestrune::call

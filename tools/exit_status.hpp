// The command-line host's exit statuses, one table for both commands.
#pragma once

namespace netlace::tools {

/// Exit statuses of `netlace serve` and `netlace get`. Where curl has a number for the same
/// outcome (22, 47) it is the same number, so that scripts read both alike.
enum ExitStatus : int {
  kExitOk = 0,            ///< done: every response was received (get), stopped by a signal (serve)
  kExitNoConnection = 1,  ///< no connection, a URL that cannot be used, a file not read or written
  kExitIncomplete = 2,    ///< a response did not come whole in time, or could not be read
  kExitHttpError = 22,    ///< get --fail: the server answered with a status of 400 or more
  kExitTooManyRedirects = 47,  ///< get -L: more redirects than --max-redirs allows
  kExitUsage = 64,             ///< the command line itself is wrong: an unknown option, a bad value
};

}  // namespace netlace::tools

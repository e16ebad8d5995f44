#pragma once
// The link label's target: this project's own README, as a file URL.

#include <QString>

namespace quarn {

// The installed README (<prefix>/share/doc/quarn/README.md beside <prefix>/bin/quarn) if it
// exists, else the README of the source tree the program was built from, else the installed
// location all the same.
QString readmeUrl();

}  // namespace quarn

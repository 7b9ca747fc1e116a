// SPDX-License-Identifier: MIT
// What the build tells both programs: the readme address their help texts
// end with, and the version.
#pragma once

#ifndef ZEROHOP_README_URL
#define ZEROHOP_README_URL "README.md"
#endif
#ifndef ZEROHOP_VERSION
#define ZEROHOP_VERSION "unknown"
#endif

// The version, where strings(1) and what(1) find it in the program: the
// usage line and the help text are fixed and do not show it.
#define ZEROHOP_VERSION_IDENT(program) \
  __attribute__((used)) const char version_ident[] = "@(#)" program " " ZEROHOP_VERSION

// SPDX-License-Identifier: MIT
// What the build tells the programs: the readme address their help texts
// end with, and the version that --version prints.
#pragma once

#ifndef ZEROHOP_README_URL
#define ZEROHOP_README_URL "README.md"
#endif
#ifndef ZEROHOP_VERSION
#define ZEROHOP_VERSION "unknown"
#endif

// The version, also where strings(1) and what(1) find it: in a program file
// that cannot be run here (another machine's build, a package's).
#define ZEROHOP_VERSION_IDENT(program) \
  __attribute__((used)) const char version_ident[] = "@(#)" program " " ZEROHOP_VERSION

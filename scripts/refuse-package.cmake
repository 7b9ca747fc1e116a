# SPDX-License-Identifier: MIT
# Run by cpack before it builds a package from a build whose prefix is not
# /usr: the programs would name a README the package does not hold there.
message(FATAL_ERROR "zerohop: a Debian package is built for prefix /usr only; "
                    "configure with -DCMAKE_INSTALL_PREFIX=/usr and build again")

// SPDX-License-Identifier: MIT
// An operand that is an NBD URI, as the setup reaches it: probed through
// libnbd where a path is opened and measured.
#pragma once

#include "setup.hpp"

// is_nbd_uri, and a probe that prints "Failed to open source `%s': %s\n" or
// "Failed to open target `%s': %s\n" with libnbd's text where the export
// cannot be reached, and refuses a read-only export as a target that is
// to be written.
extern const uri_operands nbd_operands;

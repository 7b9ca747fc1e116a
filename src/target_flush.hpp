// SPDX-License-Identifier: MIT
// The flush of zerohop-verify's and zerohop-mend's target: verify's before
// it reads, so that it compares what the medium holds, and mend's after
// its writes, before its last line.
#pragma once

// Sends the target's dirty pages and a device's cache to the medium.
// Returns 0, or -1 after "Error: failed to flush target ...".
int flush_target(const char* path);

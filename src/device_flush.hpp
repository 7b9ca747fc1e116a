// SPDX-License-Identifier: MIT
// zerohop's flush of a block-device target once its workers are done: a
// card or disk acknowledges a write when its own cache holds it, and is
// pulled out or powered off soon after a copy ends. A file's pages go to
// its medium as the system sees fit, as they always did.
#pragma once

// For a block-device target: sends the device's cache to the medium with
// fdatasync on fd, a descriptor of the device (the claim), or on one opened
// here where fd is -1. Returns 0, or -1 after "Error: failed to flush
// target `path': <reason>".
int flush_device_target(const char* path, int fd);

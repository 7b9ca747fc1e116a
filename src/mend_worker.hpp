// SPDX-License-Identifier: MIT
// The mend worker of zerohop-mend: one thread making one byte range of the
// target equal to the same-sized range of the source, writing only the
// blocks that differ.
#pragma once

// Thread start routine; arg is the worker's own pair_job. Prints a line for
// each block it writes or zeroes, and one naming the side, the path, the
// byte and the reason when it fails. Returns nullptr.
void* mend_worker(void* arg);

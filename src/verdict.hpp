// SPDX-License-Identifier: MIT
// The verdict of zerohop-verify and zerohop-mend on the image and the room:
// before the run, how much of the target the run covers; once the workers
// are done, whether the whole image was there to be compared or mended.
#pragma once

#include <cstdint>

#include "command_line.hpp"
#include "setup.hpp"

// The setup's size rule of both (setup_rules.settle). The image is the size
// given; or the source from the skip on; or, for a stream, all that it
// yields; or, for a device that reports no end (/dev/zero), the room. The
// room is the target from the seek on. The run covers the image cut to the
// room, the room for a stream. Only warnings that agree with the verdict to
// come are due: none for a stream or a device without an end. A size given
// past the end of a file or device is refused. Returns 0, or -1 after
// "Error: nothing to compare: ..." (mend: "nothing to mend") where the source is empty from the skip
// on.
int image_and_room(const copy_settings& settings, const path_facts& facts, copy_plan* plan, settled_size* out);

// Once the workers are done: prints the Short line where the image is
// longer than the room, or a stream without a size went on past it, and
// the empty-image error where such a stream yielded nothing. Returns 0
// when the image fitted, 1 when it did not, -1 when there was none.
int report_image_fit(const copy_settings& settings, const copy_plan& plan, uint64_t bytes_done, bool stream_goes_on);

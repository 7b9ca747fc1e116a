// SPDX-License-Identifier: MIT
#include "verdict.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include "console.hpp"
#include "file_offset.hpp"

namespace {

// Where the image holds nothing at all: before the run, or once a stream
// without a size has ended. The verb is the program's own: verify only
// reads the target, mend writes it.
void say_nothing_to_compare(const copy_plan& plan) {
  print_clean_row("Error: nothing to %s: the image is empty from the skip on\n",
                  plan.target_access == O_RDONLY ? "compare" : "mend");
}

}  // namespace

int image_and_room(const copy_settings& settings, const path_facts& facts, copy_plan* plan, settled_size* out) {
  *out = settled_size{};
  plan->room = settings.seek < plan->target_size ? plan->target_size - settings.seek : 0;
  bool endless_device = S_ISCHR(facts.source_stat.st_mode) && facts.source_end == 0;
  if (settings.size != 0) {
    plan->image_length = settings.size;
  } else if (plan->source_stream) {
    // Not known: the stream's end is the image's.
  } else if (endless_device) {
    plan->image_length = plan->room;
  } else if (plan->source_size <= settings.skip) {
    say_nothing_to_compare(*plan);
    return -1;
  } else {
    plan->image_length = plan->source_size - settings.skip;
    out->smaller = plan->image_length < plan->room;
    out->smaller_size = plan->image_length;
    out->larger_size = plan->room;
  }
  if (!plan->image_known) {
    out->size = plan->room;
    return 0;
  }
  out->size = plan->image_length < plan->room ? plan->image_length : plan->room;
  // The cut warning names what the source holds against the room: a stream
  // or a device without an end holds no such number, only the size given,
  // and the Short line at the end says where the image did not fit.
  out->cut = plan->image_length > plan->room && !plan->source_stream && !endless_device;
  out->requested = plan->image_length;
  out->available = plan->room;
  // A size given past the end of a file or device: the source is not what
  // the command line says it is.
  out->ends_inside = settings.size != 0 && !plan->source_stream && !S_ISCHR(facts.source_stat.st_mode) &&
                     saturating_add(settings.skip, settings.size) > plan->source_size;
  return 0;
}

int report_image_fit(const copy_settings& settings, const copy_plan& plan, uint64_t bytes_done, bool stream_goes_on) {
  if (!plan.image_known && bytes_done == 0 && !stream_goes_on) {
    say_nothing_to_compare(plan);
    return -1;
  }
  if (plan.image_known && plan.image_length > plan.room) {
    uint64_t image_end = saturating_add(settings.seek, plan.image_length);
    print_clean_row("Short: the target ends at byte %llu, %llu bytes before the image's end at byte %llu\n",
                    static_cast<unsigned long long>(plan.target_size),
                    static_cast<unsigned long long>(image_end - plan.target_size),
                    static_cast<unsigned long long>(image_end));
    return 1;
  }
  if (stream_goes_on) {
    print_clean_row("Short: the target ends at byte %llu, and the image goes on past it\n",
                    static_cast<unsigned long long>(plan.target_size));
    return 1;
  }
  return 0;
}

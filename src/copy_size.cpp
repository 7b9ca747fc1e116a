// SPDX-License-Identifier: MIT
#include "copy_size.hpp"

size_rule settle_copy_size(uint64_t requested, uint64_t source_size, uint64_t target_size) {
  size_rule rule;
  rule.copy_size = requested == 0 ? source_size : requested;
  rule.cut = target_size < rule.copy_size;
  if (rule.cut) rule.copy_size = target_size;
  rule.source_smaller = source_size < target_size;
  return rule;
}

int copy_size_rule(const copy_settings& settings, const path_facts&, copy_plan* plan, settled_size* out) {
  // A stream without a size is copied up to its end, and at most as far as
  // the target has room from the seek: the source size that its failed end
  // seek made up is no size, and warrants no warning.
  *out = settled_size{};
  if (plan->source_stream && settings.size == 0) {
    out->size = settings.seek < plan->target_size ? plan->target_size - settings.seek : 0;
    return 0;
  }
  size_rule rule = settle_copy_size(settings.size, plan->source_size, plan->target_size);
  *out = {rule.copy_size,    rule.cut,         settings.size == 0 ? plan->source_size : settings.size,
          plan->target_size, rule.source_smaller, plan->source_size, plan->target_size, false};
  return 0;
}

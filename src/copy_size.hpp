// SPDX-License-Identifier: MIT
// zerohop's size rule, which the setup settles the copy by
// (setup_rules.settle): how many bytes are copied, and which warnings are
// due with them.
#pragma once

#include <cstdint>

#include "setup.hpp"

// zerohop's size rule: 0 means the source's size, and the copy is cut to the
// target's size. Says which warnings are due.
struct size_rule {
  uint64_t copy_size;
  bool cut;             // "Copy will be truncated"
  bool source_smaller;  // "Source smaller than target"
};
size_rule settle_copy_size(uint64_t requested, uint64_t source_size, uint64_t target_size);

// zerohop's rule: the size given or the source's, cut to the target's
// (settle_copy_size); for a stream without a size, the target's room from
// the seek. Returns 0.
int copy_size_rule(const copy_settings& settings, const path_facts& facts, copy_plan* plan, settled_size* out);

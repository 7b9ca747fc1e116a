// SPDX-License-Identifier: MIT
#include "nbd_operand.hpp"

#include <fcntl.h>

#include <cstdio>

#include "nbd_endpoint.hpp"

namespace {

int probe_operand(const char* operand, bool target, int access, uint64_t* size) {
  const char* kind = target ? "target" : "source";
  nbd_facts facts;
  nbd_failure failure;
  if (!probe_nbd(operand, &facts, &failure)) {
    std::printf("Failed to open %s `%s': %s\n", kind, operand, failure.text);
    return -1;
  }
  // Every write would be refused: better now than at the first block.
  if (target && access != O_RDONLY && facts.read_only) {
    std::printf("Failed to open target `%s': the server offers the export read-only\n", operand);
    return -1;
  }
  *size = facts.size;
  return 0;
}

}  // namespace

const uri_operands nbd_operands = {is_nbd_uri, probe_operand};

/*
 * Holds the table of carrier layout ids and serves it whole or by id. The rows are kept in
 * ascending id order, which the binary search in find_carrier_layout_id depends on. A row with
 * carrier 0 and engine false names a decoded layout that has no carrier channels.
 */
#include "layout/carrier_layout_ids.h"

#include <algorithm>
#include <array>

namespace arok {
namespace {

// The ids without a carrier layout describe a decoded layout only; the
// engine does not take them.
constexpr std::array<CarrierLayoutId, 35> kIds = {{
    {1, 0x37, 0x3, true},     {2, 0x3F, 0xB, true},      {3, 0x37, 0, false},       {8, 0x47, 0x3, true},
    {9, 0x33, 0, false},      {10, 0x633, 0, false},     {11, 0x633, 0x3, true},    {12, 0x33, 0x3, true},
    {15, 0x63F, 0x3F, true},  {20, 0x6633, 0x33, true},  {30, 0x663F, 0x3F, true},  {40, 0x763F, 0x3F, true},
    {50, 0x7E3F, 0x3F, true}, {53, 0x7E3F, 0, false},    {54, 0x67BF, 0x1BF, true}, {60, 0xFE7F, 0, false},
    {61, 0x17F3F, 0, false},  {62, 0x7FBF, 0x1BF, true}, {64, 0x3, 0x4, true},      {66, 0x7, 0x3, true},
    {67, 0x77, 0x37, true},   {68, 0x7F, 0x3F, true},    {69, 0x1B7, 0x37, true},   {70, 0x1BF, 0x3F, true},
    {71, 0x6637, 0x37, true}, {72, 0x7637, 0x37, true},  {73, 0x7E37, 0x37, true},  {74, 0x67B7, 0x1B7, true},
    {75, 0x7BF, 0x1BF, true}, {76, 0x77B7, 0x1B7, true}, {77, 0x77BF, 0x1BF, true}, {78, 0x7FB7, 0x1B7, true},
    {128, 0x4, 0x4, true},    {129, 0x804, 0x4, true},   {130, 0x1804, 0x4, true},
}};

}  // namespace

std::span<const CarrierLayoutId> carrier_layout_ids() { return kIds; }

const CarrierLayoutId* find_carrier_layout_id(std::uint32_t id) {
  // lower_bound returns the first row whose id is not below the one sought. For id 4 that is the
  // row for 8, so the equality test below yields nullptr.
  const auto it = std::lower_bound(kIds.begin(), kIds.end(), id,
                                   [](const CarrierLayoutId& row, std::uint32_t v) { return row.id < v; });
  return it != kIds.end() && it->id == id ? &*it : nullptr;
}

}  // namespace arok

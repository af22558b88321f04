/*
 * Plans a downmix from a source channel mask to a target mask as an ordered list of rules, each
 * sending one channel id to a destination id through coefficient slot k. plan_downmix_rules clears
 * its outputs and screens the target. It then runs FoldPlanner's eight folds in a fixed order over
 * one working mask, which all folds share. Each move clears the source bit and sets the
 * destination bit, so a later fold sees channels produced by an earlier one. Finally validate
 * replays the rules and only an exact landing on the target succeeds; any failure leaves reached
 * at 0.
 */
#include "codec/sasc/downmix_rules.h"

#include "layout/speaker_channel.h"

namespace arok {
namespace {

// Ids of 32 and above map to an empty bit, so they never count as present in any mask, and moving
// to them adds nothing.
constexpr std::uint32_t bit_of(std::uint32_t id) { return id < 32 ? (std::uint32_t{1} << id) : 0; }

constexpr std::uint32_t kP26 = kDownmixPairLeft;
constexpr std::uint32_t kP27 = kDownmixPairRight;
constexpr std::uint32_t kT28 = kDownmixTopLeft;
constexpr std::uint32_t kT29 = kDownmixTopRight;
constexpr std::uint32_t kMono = kDownmixMono;

// Walks the eight folds over a working mask. Every fold appends rules and
// moves the folded channel from its source to its destination(s), so later
// folds see channels created by earlier ones.
class FoldPlanner {
 public:
  FoldPlanner(std::uint32_t source, std::uint32_t target, std::vector<DownmixRule>& rules)
      : m_(source), target_(target), rules_(rules) {
    // Zero when the target has both FL and FR; otherwise bits 2..7 of the target, so it is
    // non-zero when the target holds any of those ids. Later folds use it to choose C or the mono
    // id as the last destination.
    centre_selector_ = both_in_target(FL, FR) ? 0 : ((target >> 2) & 0x3F);
  }

  // Returns false when the rule list overflowed or a rule was out of range.
  bool run() {
    // The order is part of the plan: for example, fold_top_centre may move T onto HL/HR, which
    // fold_heights can then collapse further, and every fold can feed fold_centre_front_and_mono
    // at the end.
    fold_lower_layer();
    fold_top_pair();
    fold_top_centre();
    fold_heights();
    fold_centre_surround_and_back();
    fold_side_pairs();
    fold_low_frequency();
    fold_centre_front_and_mono();
    return ok_;
  }

 private:
  bool in_m(std::uint32_t id) const { return (m_ & bit_of(id)) != 0; }
  bool both_in_m(std::uint32_t a, std::uint32_t b) const { return in_m(a) && in_m(b); }
  bool in_target(std::uint32_t id) const { return (target_ & bit_of(id)) != 0; }
  bool both_in_target(std::uint32_t a, std::uint32_t b) const { return in_target(a) && in_target(b); }
  bool centre_selected() const { return centre_selector_ != 0; }

  // s -> d (k): append the rule, take s out of the working mask, put d in.
  void move(std::uint32_t s, std::uint32_t d, std::uint32_t k) {
    // A rejected move only clears ok_; the remaining folds still run and may append rules, but run
    // then reports failure.
    if (rules_.size() >= kDownmixMaxRules || s > kDownmixMaxChannelId || d > kDownmixMaxChannelId ||
        k >= kDownmixSlotCount) {
      ok_ = false;
      return;
    }
    rules_.push_back({s, d, k});
    // Clearing before setting leaves the bit set when s equals d; validate rejects such a rule.
    m_ &= ~bit_of(s);
    m_ |= bit_of(d);
  }

  // s -> d1 (k1), d2 (k2): both rules, in that order.
  void split(std::uint32_t s, std::uint32_t d1, std::uint32_t k1, std::uint32_t d2, std::uint32_t k2) {
    // move does not check the working mask, so the second rule is appended even though the first
    // already cleared s.
    move(s, d1, k1);
    move(s, d2, k2);
  }

  void fold_lower_layer() {
    // Without BL/BR in the target, the back pairs and BC fold forward unconditionally. The early
    // return skips the BL/BR-target cases below.
    if (!both_in_target(BL, BR)) {
      if (both_in_m(BLS, BRS)) {
        move(BLS, LS, 54);
        move(BRS, RS, 55);
      }
      if (in_m(BC)) move(BC, C, 58);
      if (both_in_m(BL, BR)) {
        move(BL, FL, 61);
        move(BR, FR, 62);
      }
      return;
    }
    // The surround-back pair goes to BL/BR only when LS/RS are not both in the target.
    if (both_in_m(BLS, BRS) && !both_in_target(BLS, BRS)) {
      if (!both_in_target(LS, RS)) {
        move(BLS, BL, 56);
        move(BRS, BR, 57);
      } else {
        move(BLS, LS, 54);
        move(BRS, RS, 55);
      }
    }
    if (!in_target(BC) && in_m(BC)) split(BC, BL, 59, BR, 60);
  }

  void fold_top_pair() {
    // Both top ids must be present; a lone one is left for validate to reject.
    if (both_in_target(kT28, kT29) || !both_in_m(kT28, kT29)) return;
    if (!both_in_target(HL, HR)) {
      if (!both_in_target(LS, RS)) {
        move(kT28, FL, 12);
        move(kT29, FR, 13);
      } else {
        move(kT28, FL, 8);
        move(kT29, FR, 9);
        // Same source as the move two lines up: one channel spread over four destinations, each
        // with its own slot.
        move(kT28, LS, 10);
        move(kT29, RS, 11);
      }
    } else if (!both_in_target(HLS, HRS)) {
      move(kT28, HL, 6);
      move(kT29, HR, 7);
    } else {
      move(kT28, HL, 2);
      move(kT29, HR, 3);
      move(kT28, HLS, 4);
      move(kT29, HRS, 5);
    }
  }

  void fold_top_centre() {
    // Nothing to do when T is kept or absent.
    if (in_target(T) || !in_m(T)) return;
    if (both_in_target(kT28, kT29)) {
      split(T, kT28, 14, kT29, 15);
    } else if (both_in_target(HL, HR)) {
      if (both_in_target(HLS, HRS)) {
        move(T, HL, 20);
        move(T, HR, 21);
        move(T, HLS, 22);
        move(T, HRS, 23);
      } else {
        move(T, HC, 16);
      }
    } else if (both_in_target(LS, RS)) {
      move(T, FL, 28);
      move(T, FR, 29);
      move(T, LS, 30);
      move(T, RS, 31);
    } else {
      move(T, C, 24);
    }
  }

  void fold_heights() {
    // With no HL/HR pair in the target, every height pair folds straight down.
    if (!both_in_target(HL, HR)) {
      // Heights collapse onto the ear-level channels below them; the target
      // is not consulted here.
      if (both_in_m(HLB, HRB)) {
        move(HLB, LB, 38);
        move(HRB, RB, 39);
      }
      if (in_m(HCS)) move(HCS, CS, 40);
      if (both_in_m(HLS, HRS)) {
        move(HLS, LS, 43);
        move(HRS, RS, 44);
      }
      if (in_m(HC)) move(HC, C, 51);
      if (both_in_m(HL, HR)) {
        move(HL, FL, 52);
        move(HR, FR, 53);
      }
      return;
    }

    if (both_in_target(HLS, HRS)) {
      if (!in_target(HCS)) {
        if (in_m(HCS)) split(HCS, HLB, 41, HRB, 42);
        // HLB/HRB may have just been created by the HCS split above, so this test sees them.
        if (!both_in_target(HLB, HRB) && both_in_m(HLB, HRB)) {
          move(HLB, HLS, 36);
          move(HRB, HRS, 37);
        }
      } else if (!both_in_target(HLB, HRB) && both_in_m(HLB, HRB)) {
        move(HLB, HLS, 32);
        move(HRB, HRS, 33);
        // HLB was cleared by the move two lines up, yet the rule still records its share to HCS.
        move(HLB, HCS, 34);
        move(HRB, HCS, 35);
      }
    } else if (both_in_target(LS, RS)) {
      if (!in_target(HCS) && in_m(HCS)) move(HCS, CS, 40);
      if (!both_in_target(HLB, HRB) && both_in_m(HLB, HRB)) {
        move(HLB, LB, 38);
        move(HRB, RB, 39);
      }
      if (both_in_m(HLS, HRS)) {
        move(HLS, LS, 43);
        move(HRS, RS, 44);
      }
    } else {
      if (!in_target(HCS) && in_m(HCS)) split(HCS, HLB, 41, HRB, 42);
      if (!both_in_target(HLB, HRB) && both_in_m(HLB, HRB)) {
        move(HLB, HLS, 36);
        move(HRB, HRS, 37);
      }
      if (both_in_m(HLS, HRS)) {
        move(HLS, HL, 47);
        move(HRS, HR, 48);
      }
    }
    // HC is handled last, after the other height folds.
    if (!in_target(HC) && in_m(HC)) split(HC, HL, 49, HR, 50);
  }

  void fold_centre_surround_and_back() {
    if (!in_target(CS)) {
      // Either a side pair or a height pair in the target lets the back channels fold into the
      // sides first. The early return skips the front-only path.
      if (both_in_target(LS, RS) || both_in_target(HL, HR)) {
        if (in_m(CS)) split(CS, LB, 77, RB, 78);
        if (!both_in_target(LB, RB) && both_in_m(LB, RB)) {
          move(LB, LS, 69);
          move(RB, RS, 70);
        }
        // A front-plus-height target spreads the sides over front and top.
        if (!both_in_target(LS, RS) && both_in_m(LS, RS)) {
          move(LS, FL, 84);
          move(RS, FR, 85);
          move(LS, HL, 86);
          move(RS, HR, 87);
        }
        return;
      }
      if (!both_in_target(LB, RB) && both_in_m(LB, RB)) {
        move(LB, FL, 75);
        move(RB, FR, 76);
      }
      if (in_m(CS)) {
        if (both_in_target(FL, FR)) {
          // With no front pair, CS goes to C when centre_selected(), else to the mono id; both use
          // slot 81.
          split(CS, FL, 79, FR, 80);
        } else if (centre_selected()) {
          move(CS, C, 81);
        } else {
          move(CS, kMono, 81);
        }
      }
      if (both_in_m(LS, RS)) {
        move(LS, FL, 82);
        move(RS, FR, 83);
      }
      return;
    }

    // Read once before any move, so the tests below are not changed by moves made here.
    const bool back = both_in_m(LB, RB) && !both_in_target(LB, RB);
    if (both_in_target(LS, RS)) {
      if (back) {
        move(LB, LS, 71);
        move(RB, RS, 72);
        move(LB, CS, 73);
        move(RB, CS, 74);
      }
    } else {
      if (back) {
        move(LB, LS, 69);
        move(RB, RS, 70);
      }
      if (both_in_m(LS, RS)) {
        move(LS, CS, 88);
        move(RS, CS, 89);
      }
    }
  }

  void fold_side_pairs() {
    // Fold only when both ids are present and the target lacks the pair.
    if (both_in_m(kP26, kP27) && !both_in_target(kP26, kP27)) {
      if (!both_in_target(LS, RS)) {
        move(kP26, FL, 63);
        move(kP27, FR, 64);
      } else {
        move(kP26, FL, 65);
        move(kP27, FR, 66);
        move(kP26, LS, 67);
        move(kP27, RS, 68);
      }
    }
    if (!both_in_target(LC, RC) && both_in_m(LC, RC)) {
      // With FL, FR and C all in the target, LC/RC spread over front and centre; otherwise they go
      // only to the front pair.
      if (both_in_target(FL, FR) && in_target(C)) {
        move(LC, FL, 92);
        move(RC, FR, 93);
        move(LC, C, 94);
        move(RC, C, 95);
      } else {
        move(LC, FL, 90);
        move(RC, FR, 91);
      }
    }
  }

  void fold_low_frequency() {
    if (both_in_target(FL, FR)) {
      if (in_m(LFE2)) {
        // LFE2 kept in the target: no LFE fold at all.
        if (in_target(LFE2)) return;
        if (!in_target(LFE)) {
          move(LFE2, FL, 107);
          // Appended even when the working mask has no LFE: the pair of
          // rules is one fixed pattern of the format.
          move(LFE, FR, 108);
        } else {
          move(LFE2, LFE, 106);
        }
        return;
      }
      if (in_m(LFE) && !in_target(LFE)) split(LFE, FL, 104, FR, 105);
      return;
    }

    // Without a front pair, LFE2 goes to C or the mono id. On the mono path, LFE follows it there
    // and the return skips the line below.
    if (in_m(LFE2) && !in_target(LFE2)) {
      if (centre_selected()) {
        move(LFE2, C, 109);
      } else {
        move(LFE2, kMono, 109);
        if (!in_target(LFE) && in_m(LFE)) move(LFE, kMono, 110);
        return;
      }
    }
    if (!in_target(LFE) && in_m(LFE)) move(LFE, centre_selected() ? C : kMono, 110);
  }

  void fold_centre_front_and_mono() {
    if (both_in_target(FL, FR)) {
      if (!in_target(C)) {
        if (in_m(C)) split(C, FL, 96, FR, 97);
        if (!in_target(kMono) && in_m(kMono)) split(kMono, FL, 99, FR, 100);
      } else if (in_m(kMono) && !in_target(kMono)) {
        move(kMono, C, 101);
      }
      return;
    }

    // Without an FL/FR target, the front pair collapses into one channel, the mono id or C as
    // centre_selected() chooses. The remaining centre or mono then joins it.
    if (both_in_m(FL, FR)) {
      if (!centre_selected()) {
        move(FL, kMono, 102);
        move(FR, kMono, 103);
        if (!in_target(C) && in_m(C)) move(C, kMono, 98);
      } else {
        move(FL, C, 102);
        move(FR, C, 103);
        if (!in_target(kMono) && in_m(kMono)) move(kMono, C, 101);
      }
      return;
    }
    if (!centre_selected()) {
      if (!in_target(C) && in_m(C)) move(C, kMono, 98);
    } else if (!in_target(kMono) && in_m(kMono)) {
      move(kMono, C, 101);
    }
  }

  std::uint32_t m_;
  std::uint32_t target_;
  std::uint32_t centre_selector_ = 0;
  std::vector<DownmixRule>& rules_;
  bool ok_ = true;
};

// The plan holds when replaying the rules over the source lands exactly on
// the target: every channel that was mixed away is gone, and nothing is left
// over or missing.
bool validate(std::uint32_t source, std::uint32_t target, const std::vector<DownmixRule>& rules) {
  // present only grows, so a source moved by an earlier rule still counts as present for its later
  // rules. This is how both halves of a split replay. Rules whose source never appeared are
  // skipped.
  std::uint32_t present = source;
  std::uint32_t removed = 0;
  for (const DownmixRule& rule : rules) {
    if ((present & bit_of(rule.source)) == 0) continue;
    // A rule that folds a present channel onto itself fails the plan.
    if (rule.source == rule.target) return false;
    present |= bit_of(rule.target);
    removed |= bit_of(rule.source);
  }
  // Example: source FL|FR|C, target FL|FR gives rules C->FL (96) and C->FR (97). present is
  // FL|FR|C and removed is C, which leaves FL|FR: a match.
  return (present & ~removed) == target;
}

}  // namespace

bool plan_downmix_rules(std::uint32_t source_mask, std::uint32_t target_mask, std::vector<DownmixRule>& rules,
                        std::uint32_t& reached) {
  rules.clear();
  reached = 0;

  // In this case no rules are made, so validate requires source == target exactly. A source that
  // is a strict subset of the target, or a zero mask on either side while the other is non-zero,
  // fails.
  const bool nothing_to_fold = source_mask == 0 || target_mask == 0 || (source_mask & ~target_mask) == 0;
  if (!nothing_to_fold) {
    // The target must contain bits 0 and 1, a bed channel, or the mono id, or no fold can place
    // anything.
    const bool front_pair = (target_mask & 0x3) == 0x3;
    const bool bed_channel = (target_mask & 0xFC) != 0;  // C, LFE, LS, RS, CS or LB
    const bool mono = (target_mask & bit_of(kDownmixMono)) != 0;
    if (!front_pair && !bed_channel && !mono) return false;

    FoldPlanner planner(source_mask, target_mask, rules);
    if (!planner.run()) return false;
  }

  if (!validate(source_mask, target_mask, rules)) return false;
  // reached is set only on success; it is always the target itself.
  reached = target_mask;
  return true;
}

}  // namespace arok

// A classic-BPF interpreter over seccomp_data, for checking compiled filter
// programs without loading them. Covers the instruction set the kernel
// accepts for seccomp; anything else, a jump out of the program or a load
// outside seccomp_data is reported as a broken program (nullopt).
#pragma once

#include <linux/filter.h>
#include <linux/seccomp.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <span>

namespace cloistra::sandbox {

inline std::optional<uint32_t> EvalBpf(std::span<const sock_filter> prog, const seccomp_data& d) {
  uint32_t a = 0, x = 0, mem[BPF_MEMWORDS] = {};
  size_t pc = 0;
  // Every jump goes forward, so the loop ends within prog.size() steps.
  while (pc < prog.size()) {
    const sock_filter& f = prog[pc++];
    uint32_t src = BPF_SRC(f.code) == BPF_X ? x : f.k;
    switch (BPF_CLASS(f.code)) {
      case BPF_LD:
      case BPF_LDX: {
        uint32_t v;
        switch (BPF_MODE(f.code)) {
          case BPF_ABS:
            if (BPF_SIZE(f.code) != BPF_W || f.k % 4 != 0 || f.k + 4 > sizeof d) return std::nullopt;
            std::memcpy(&v, reinterpret_cast<const char*>(&d) + f.k, 4);
            break;
          case BPF_IMM: v = f.k; break;
          case BPF_MEM:
            if (f.k >= BPF_MEMWORDS) return std::nullopt;
            v = mem[f.k];
            break;
          case BPF_LEN: v = sizeof d; break;
          default: return std::nullopt;
        }
        (BPF_CLASS(f.code) == BPF_LD ? a : x) = v;
        break;
      }
      case BPF_ST:
      case BPF_STX:
        if (f.k >= BPF_MEMWORDS) return std::nullopt;
        mem[f.k] = BPF_CLASS(f.code) == BPF_ST ? a : x;
        break;
      case BPF_ALU:
        switch (BPF_OP(f.code)) {
          case BPF_ADD: a += src; break;
          case BPF_SUB: a -= src; break;
          case BPF_MUL: a *= src; break;
          case BPF_DIV:
            if (src == 0) return std::nullopt;
            a /= src;
            break;
          case BPF_MOD:
            if (src == 0) return std::nullopt;
            a %= src;
            break;
          case BPF_OR: a |= src; break;
          case BPF_AND: a &= src; break;
          case BPF_XOR: a ^= src; break;
          case BPF_LSH: a = src < 32 ? a << src : 0; break;
          case BPF_RSH: a = src < 32 ? a >> src : 0; break;
          case BPF_NEG: a = uint32_t(-int64_t(a)); break;
          default: return std::nullopt;
        }
        break;
      case BPF_JMP: {
        size_t off;
        if (BPF_OP(f.code) == BPF_JA) {
          off = f.k;
        } else {
          bool t;
          switch (BPF_OP(f.code)) {
            case BPF_JEQ: t = a == src; break;
            case BPF_JGT: t = a > src; break;
            case BPF_JGE: t = a >= src; break;
            case BPF_JSET: t = (a & src) != 0; break;
            default: return std::nullopt;
          }
          off = t ? f.jt : f.jf;
        }
        if (off >= prog.size() - pc) return std::nullopt;
        pc += off;
        break;
      }
      case BPF_RET: return BPF_RVAL(f.code) == BPF_A ? a : f.k;
      case BPF_MISC:
        if (BPF_MISCOP(f.code) == BPF_TAX) {
          x = a;
        } else {
          a = x;
        }
        break;
      default: return std::nullopt;
    }
  }
  return std::nullopt;  // fell off the end: the kernel refuses such programs
}

}  // namespace cloistra::sandbox

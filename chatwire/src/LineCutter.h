// The line cutter: received text, read by read, to lines.
//
// Lines are the non-empty runs between LF bytes (a CR before the LF stays
// in the line). The bytes behind the last LF of a read are held and put in
// front of the next read, at most MaxLine of them: a run that grows past
// MaxLine without LF is handed on as a line of exactly that length and
// what follows starts a new run, so the lines do not depend on how the
// reads are cut and a peer that never sends LF cannot make us hold
// unbounded memory. When the connection ends, a held run is its last line
// (Flush).
//
// A line is handed on as a view: into the read's own text where it lies
// there whole, into the cutter's storage when it was joined from held bytes.
// Storage that a long line made the cutter grow is given back once the
// text is cut, so that an idle connection keeps only its held bytes.
#pragma once

#include "Scan.h"

#include <classes/SysUtils.h>

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

namespace cw::irc {

class TLineCutter {
public:
  static constexpr size_t MaxLine = 16u * 1024u;

  // Hands each line that the text completes to onLine(std::string_view), in
  // order, and holds the bytes behind the last LF. If onLine throws, the
  // further lines of this text are lost, but the text's partial last line
  // is held, so that its rest is not taken for a line of its own.
  template <class OnLine>
  void Feed(std::string_view text, OnLine&& onLine) {
    try {
      Cut(text, onLine);
    } catch (...) {
      const size_t lf = text.rfind('\n');
      const std::string_view tail = lf == text.npos ? text : text.substr(lf + 1);
      FHeld.assign(tail.size() <= MaxLine ? tail : std::string_view());
      Trim();
      throw;
    }
    Trim();
  }

  // The connection has ended: a held run is handed to onLine as its last
  // line. Nothing is held afterwards, also when onLine throws.
  template <class OnLine>
  void Flush(OnLine&& onLine) {
    if (FHeld.empty()) return;
    FLine.swap(FHeld);
    FHeld.clear();
    struct Trimmed {
      TLineCutter& c;
      ~Trimmed() { c.Trim(); }
    } trimmed{*this};
    onLine(std::string_view(FLine));
  }

  // Forgets the held bytes.
  void Clear() noexcept {
    FHeld.clear();
    Trim();
  }
  // The bytes held for the next read.
  std::string_view Held() const noexcept { return FHeld; }
  // The memory the cutter holds (its storage's capacity).
  size_t StorageBytes() const noexcept { return FHeld.capacity() + FLine.capacity(); }

  // Storage up to this much is kept from line to line (lines of the
  // protocol's usual length are joined without allocating).
  static constexpr size_t KeptStorage = 1024;

private:
  void Trim() noexcept {
    if (FLine.capacity() > KeptStorage) String().swap(FLine);
    // Held bytes keep their storage while it is at most twice their size.
    if (FHeld.capacity() > KeptStorage && FHeld.capacity() / 2 > FHeld.size()) {
      try {
        String(FHeld).swap(FHeld);
      } catch (...) {
        // Out of memory: keeping the larger storage is correct, only bigger.
      }
    }
  }

  // Finds the LF bytes of a text in order, a block at a time: the LFs of a
  // block are noted as bits, so that the next line's end is usually found
  // without looking at its bytes again.
  class LineFeeds {
  public:
    explicit LineFeeds(std::string_view text) noexcept : FEnd(text.data() + text.size()) {}

    // The place of the first LF in rest (the unread end of the text), or npos.
    size_t Next(std::string_view rest) noexcept {
      const char* from = rest.data();
      if (FBlock && from < FBlock + scan::Block) {
        // No LF lies between the last one found and FBlock; a line cut at
        // the length limit can leave rest in front of FBlock.
        const uint64_t bits = from > FBlock ? FBits & (~uint64_t{0} << (from - FBlock)) : FBits;
        if (bits != 0) return static_cast<size_t>(FBlock + std::countr_zero(bits) - from);
        from = FBlock + scan::Block;
      }
      FBlock = nullptr;
      for (; from < FEnd; from += scan::Block) {
        const size_t left = static_cast<size_t>(FEnd - from);
        const uint64_t bits = left >= scan::Block ? scan::Bits64(from, '\n') : scan::Bits(from, left, '\n');
        FBlock = from;
        FBits = bits;
        if (bits != 0) return static_cast<size_t>(from + std::countr_zero(bits) - rest.data());
      }
      return std::string_view::npos;
    }

  private:
    const char* const FEnd;
    const char* FBlock = nullptr;  // the block whose LFs FBits holds
    uint64_t FBits = 0;
  };

  // text is advanced past each line before the line is handed on, so it
  // always holds what has not been looked at yet.
  template <class OnLine>
  void Cut(std::string_view& text, OnLine& onLine) {
    LineFeeds lineFeeds(text);
    while (!text.empty()) {
      const size_t room = MaxLine - FHeld.size();  // FHeld never exceeds the limit
      const size_t lf = lineFeeds.Next(text);
      const size_t runEnd = lf == text.npos ? text.size() : lf;
      size_t take;  // bytes of text that belong to the line
      size_t skip;  // bytes of text consumed with it (the LF, if any)
      if (runEnd > room) {
        take = skip = room;  // the run passes the limit before its LF
      } else if (lf == text.npos) {
        FHeld.append(text);
        text = {};
        return;
      } else {
        take = lf;
        skip = lf + 1;
      }
      const std::string_view piece = text.substr(0, take);
      text.remove_prefix(skip);
      if (FHeld.empty()) {
        if (!piece.empty()) onLine(piece);
      } else {
        FHeld.append(piece);
        FLine.swap(FHeld);
        FHeld.clear();
        onLine(std::string_view(FLine));
      }
    }
  }

  String FHeld;  // bytes of a line whose LF has not arrived yet
  String FLine;  // a line joined from held bytes, while it is handled
};

}  // namespace cw::irc

#include <chatwire/chatwire.h>

#include <splitter/Brkapart.h>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace cw {

namespace {

constexpr size_t ReceiveChunk = 64u * 1024u;
// The word splitter reads the line in blocks of this many bytes.
constexpr size_t ScanBlock = 64;
constexpr size_t ReadBudget = 4u * 1024u * 1024u;

const String LF = "\n";
const String Space = " ";
const String AutoPong = "PING? PONG!";
const String NoPong = "none";

// Whether the text holds a byte that would end an IRC line (CR, LF) or cut
// it short (NUL) on the wire.
bool BreaksLine(std::string_view s) noexcept { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

void CheckArgument(const char* command, std::string_view arg) {
  if (BreaksLine(arg)) throw EArgumentError(String(command) + ": argument holds CR, LF or NUL");
}

char LowerAscii(char c) noexcept { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

// s, with the letters A to Z lower-cased, equals the lower-case literal.
bool EqualsLower(std::string_view s, std::string_view lower) noexcept {
  if (s.size() != lower.size()) return false;
  for (size_t i = 0; i < s.size(); ++i)
    if (LowerAscii(s[i]) != lower[i]) return false;
  return true;
}

// Bit i set when byte i of the 64 bytes at p is c: a few compares for 64
// bytes, so that finding the words of a line or the marks of a prefix costs
// a few instructions per word instead of a loop or a library call per byte
// sought.
[[gnu::always_inline]] inline uint64_t ByteBits64(const char* p, char c) noexcept {
#if defined(__SSE2__)
  const __m128i wanted = _mm_set1_epi8(c);
  const auto* q = reinterpret_cast<const __m128i*>(p);
  const uint64_t b0 = static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(q + 0), wanted)));
  const uint64_t b1 = static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(q + 1), wanted)));
  const uint64_t b2 = static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(q + 2), wanted)));
  const uint64_t b3 = static_cast<uint16_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(_mm_loadu_si128(q + 3), wanted)));
  return b0 | b1 << 16 | b2 << 32 | b3 << 48;
#else
  uint64_t bits = 0;
  for (unsigned i = 0; i < 64; ++i) bits |= uint64_t{p[i] == c} << i;
  return bits;
#endif
}

// The first occurrence of needle in text at or behind start, or npos.
// Candidates, the places of the needle's first byte, are found a block at a
// time where bytes up to readableEnd may be read behind text (nullptr: only
// text itself), with memchr elsewhere; each is checked byte 2 first, then
// with memcmp: fast for IRC lines, where that byte (":" of a prefix) is
// rare. A full check is charged the needle's length against a budget of
// four times the text's length; a text that spends it (many near matches)
// is searched with memmem instead, so the work stays linear in any case,
// while a stray near match in a short text does not pay memmem's set-up.
size_t FindFrom(std::string_view text, std::string_view needle, size_t start,
                const char* readableEnd = nullptr) noexcept {
  constexpr size_t npos = std::string_view::npos;
  if (needle.empty() || start > text.size() || text.size() - start < needle.size()) return npos;
  const size_t last = text.size() - needle.size();  // the last place a match can start
  const char* const data = text.data();
  if (!readableEnd) readableEnd = data + text.size();
  // The first candidate at or behind from, or npos.
  auto candidate = [&](size_t from) -> size_t {
    while (from <= last && static_cast<size_t>(readableEnd - (data + from)) >= ScanBlock) {
      uint64_t bits = ByteBits64(data + from, needle[0]);
      if (last - from < ScanBlock - 1) bits &= (uint64_t{2} << (last - from)) - 1;
      if (bits != 0) return from + static_cast<size_t>(std::countr_zero(bits));
      from += ScanBlock;
    }
    if (from > last) return npos;
    const void* hit = memchr(data + from, needle[0], last - from + 1);
    return hit ? static_cast<size_t>(static_cast<const char*>(hit) - data) : npos;
  };
  size_t budget = 4 * (text.size() - start);
  size_t pos = start;
  while (budget >= needle.size()) {
    pos = candidate(pos);
    if (pos == npos) return npos;
    if (needle.size() == 1) return pos;
    if (text[pos + 1] == needle[1]) {
      if (memcmp(data + pos, needle.data(), needle.size()) == 0) return pos;
      budget -= needle.size();
    }
    ++pos;
  }
  if (pos > last) return npos;
  const void* p = memmem(data + pos, text.size() - pos, needle.data(), needle.size());
  return p ? static_cast<size_t>(static_cast<const char*>(p) - data) : npos;
}

// Item 0 of splitting text at sep with empty pieces dropped: the first
// non-empty piece at or behind start (0 for the whole text), or an empty
// view when every piece is empty.
std::string_view FirstPiece(std::string_view text, std::string_view sep, size_t start = 0,
                            const char* readableEnd = nullptr) noexcept {
  for (;;) {
    const size_t p = FindFrom(text, sep, start, readableEnd);
    const size_t end = p == std::string_view::npos ? text.size() : p;
    if (end > start) return text.substr(start, end - start);
    if (p == std::string_view::npos) return {};
    start = p + sep.size();
  }
}

// The ping token: the trimmed line split at ":" with empty pieces dropped,
// item 1 (the text between the first run of ":" and the next ":"). Empty
// when the split has no item 1.
std::string_view PingToken(std::string_view line) noexcept {
  while (!line.empty() && static_cast<unsigned char>(line.back()) <= 32) line.remove_suffix(1);
  size_t p = line.find(':');
  if (p == line.npos) return {};
  p = line.find_first_not_of(':', p);
  if (p == line.npos) return {};
  const size_t end = line.find(':', p);
  return line.substr(p, end == line.npos ? line.npos : end - p);
}

// A user's prefix (nick!user@host) holds ".", "@" and "!"; a server's does
// not. The place of the first "!" for a user's prefix, npos otherwise. The
// usual prefix is shorter than a block and is looked at in one; bytes up to
// readableEnd may be read behind it.
size_t UserPrefixBang(std::string_view w, const char* readableEnd) noexcept {
  if (w.size() < ScanBlock && static_cast<size_t>(readableEnd - w.data()) >= ScanBlock) {
    const uint64_t inWord = (uint64_t{1} << w.size()) - 1;
    const uint64_t bangs = ByteBits64(w.data(), '!') & inWord;
    if (bangs == 0 || (ByteBits64(w.data(), '@') & inWord) == 0 || (ByteBits64(w.data(), '.') & inWord) == 0)
      return w.npos;
    return static_cast<size_t>(std::countr_zero(bangs));
  }
  const size_t bang = w.find('!');
  if (bang == w.npos || w.find('@') == w.npos || w.find('.') == w.npos) return w.npos;
  return bang;
}

// dst = text, for a text that does not lie in dst: clear and append reuse
// dst's storage on the plain copying path (assign also handles overlap).
void SetText(String& dst, std::string_view text) {
  dst.clear();
  dst.append(text);
}

// The first four bytes of a word as an integer, in the byte order of
// memory, so that a short word is compared in one go: Pack for a literal (a
// constant), Load for a word of at least four bytes (one load).
constexpr uint32_t Pack(std::string_view s) noexcept {
  uint32_t v = 0;
  for (size_t i = 0; i < 4; ++i) {
    const unsigned shift = std::endian::native == std::endian::little ? 8 * i : 24 - 8 * i;
    v |= uint32_t{static_cast<unsigned char>(s[i])} << shift;
  }
  return v;
}

uint32_t Load(std::string_view s) noexcept {
  uint32_t v;
  std::memcpy(&v, s.data(), sizeof v);
  return v;
}

// Setting bit 5 of each byte lower-cases A to Z. Compared with a literal of
// lower-case letters only, this is exact: a byte b gives b | 0x20 == l for a
// letter l only when b is l or its upper-case form.
constexpr uint32_t LowerMask = 0x20202020u;
constexpr uint32_t PrivmsgHead = Pack("priv");  // bytes 0 to 3 of "privmsg"
constexpr uint32_t PrivmsgTail = Pack("vmsg");  // bytes 3 to 6

// The commands that the parser reads from users, by their command word with
// letter case ignored.
enum class UserCommand : uint8_t { None, Join, Part, Quit, Nick, Privmsg };

UserCommand ClassifyUserCommand(std::string_view c) noexcept {
  if (c.size() == 4) {
    switch (Load(c) | LowerMask) {
      case Pack("join"): return UserCommand::Join;
      case Pack("part"): return UserCommand::Part;
      case Pack("quit"): return UserCommand::Quit;
      case Pack("nick"): return UserCommand::Nick;
      default: return UserCommand::None;
    }
  }
  if (c.size() == 7 && (Load(c) | LowerMask) == PrivmsgHead && (Load(c.substr(3)) | LowerMask) == PrivmsgTail)
    return UserCommand::Privmsg;
  return UserCommand::None;
}

// A CTCP version request: word 3 begins with ":", 0x01 and "version" in any
// letter case. The two fixed bytes are tested first; ordinary messages fail there.
bool IsVersionRequest(std::string_view w) noexcept {
  return w.size() >= 9 && w[0] == ':' && w[1] == '\x01' && EqualsLower(w.substr(0, 9), ":\x01version");
}

// IsNumeric for a three-character command word. Three decimal digits, the
// usual numeric reply, are known at once; other forms go to the conversion.
bool IsNumericCommand(std::string_view c) noexcept {
  auto digit = [](char ch) { return ch >= '0' && ch <= '9'; };
  if (digit(c[0]) && digit(c[1]) && digit(c[2])) return true;
  return IsNumeric(String(c));  // short enough to stay in the string's own storage
}

bool IsPingLine(std::string_view line) noexcept {
  return line.substr(0, 4) == "PING" && line.find(':') != line.npos;
}

}  // namespace

bool IsNumeric(const String& text) noexcept {
  int32_t value;
  return TryStrToInt(text, value);
}

// ---- construction and destruction ----

TChatwire::TChatwire(TComponent* AOwner) : TComponent(AOwner) {
  FSocket = new TClientSocket(this);
  FLineSplitter = new TBrkApart(this);
  FWordSplitter = new TBrkApart(this);
  FWordList = std::make_unique<TLineWords>();
  FSocket->OnRead = [this](TObject* s, TCustomWinSocket* sock) { SocketRead(s, sock); };
  FSocket->OnWrite = [this](TObject* s, TCustomWinSocket* sock) { SocketWrite(s, sock); };
  FSocket->OnConnect = [this](TObject* s, TCustomWinSocket* sock) { SocketConnect(s, sock); };
  FSocket->OnError = [this](TObject* s, TCustomWinSocket* sock, TErrorEvent e, int& code) {
    SocketError(s, sock, e, code);
  };
  // Not an event of the component: the end of the connection only releases
  // a line whose LF never came.
  FSocket->OnDisconnect = [this](TObject* s, TCustomWinSocket* sock) { SocketDisconnect(s, sock); };
  FPingReply = Auto;
  FSocket->SetClientType(ctNonBlocking);
}

TChatwire::~TChatwire() {
  if (FSocket) {
    // No events from a dying component: a held partial line is dropped.
    FSocket->OnDisconnect = nullptr;
    FHeld.clear();
    try {
      if (FSocket->Socket()->Connected()) SendQuit();
    } catch (const std::exception&) {
      // A failed QUIT has been reported through OnError; destruction goes on.
    }
    try {
      FSocket->SetActive(false);
    } catch (const std::exception&) {
    }
  }
  delete FSocket;
  FSocket = nullptr;
  delete FLineSplitter;
  FLineSplitter = nullptr;
  delete FWordSplitter;
  FWordSplitter = nullptr;
  FWordList.reset();
}

// ---- connection ----

void TChatwire::Connect() {
  if (FSocket) Disconnect();
  FSocket->SetHost(FIrcAddr);
  FSocket->SetPort(StrToInt(FIrcPort));
  FSocket->SetActive(true);
}

void TChatwire::Disconnect() {
  if (!FSocket || !FSocket->Socket()->Connected()) return;
  SendQuit();
  FSocket->SetActive(false);
  EndOfConnection();
}

void TChatwire::SendQuit() {
  FOut.assign("QUIT :");
  if (FQuitMessage.empty())
    FOut.append(ChatwireVersionText);
  else
    FOut.append(FQuitMessage);
  FOut.append("\r\n");
  SendLine(FOut);
}

void TChatwire::SendLine(const String& line) { FSocket->Socket()->SendText(line); }

void TChatwire::SocketConnect(TObject*, TCustomWinSocket* Socket) {
  // Nothing of an earlier connection belongs to this one.
  FHeld.clear();
  FEndPending = false;
  SendLine("NICK " + FNickName + "\r\n");
  TClientWinSocket* conn = FSocket->Socket();
  const String localAddress = conn->LocalAddress();
  const String localHost = conn->LocalHost();
  SendLine("USER " + FUserName + " " + localAddress + " " + localHost + " :" + FRealName + "\r\n");
  if (OnConnected) OnConnected(this, Socket);
}

void TChatwire::SocketWrite(TObject*, TCustomWinSocket* Socket) {
  if (OnDataSent) OnDataSent(this, Socket);
}

void TChatwire::SocketError(TObject*, TCustomWinSocket* Socket, TErrorEvent ErrorEvent, int& ErrorCode) {
  if (OnError) OnError(this, Socket, ErrorEvent, ErrorCode);
}

void TChatwire::SocketDisconnect(TObject*, TCustomWinSocket*) { EndOfConnection(); }

// ---- receiving ----

namespace {
// Marks a read as running for as long as it runs, also when a handler throws.
struct ReadingFlag {
  bool& flag;
  explicit ReadingFlag(bool& f) : flag(f) { flag = true; }
  ~ReadingFlag() { flag = false; }
};
}  // namespace

void TChatwire::SocketRead(TObject*, TCustomWinSocket* Socket) {
  if (FReading) {
    // A handler let the loop run; handle this notification after the
    // current one instead of clobbering the lines and words in use.
    FReadAgain = true;
    FReadSocket = Socket;
    return;
  }
  {
    ReadingFlag reading(FReading);
    FReadAgain = false;
    ReadPending(Socket);
    while (FReadAgain) {
      FReadAgain = false;
      ReadPending(FReadSocket);
    }
  }
  if (FEndPending) EndOfConnection();
}

void TChatwire::ReadPending(TCustomWinSocket* Socket) {
  if (OnDataAvailable) OnDataAvailable(this, Socket);
  FLineSplitter->SetBreakString(LF);
  FWordSplitter->SetBreakString(Space);
  // Everything pending, read in chunks straight into one reused buffer and
  // cut as it comes (what ReceiveText would return, without building it as
  // one more string). A peer that sends faster than we handle cannot keep
  // one notification going for ever: past ReadBudget the rest waits for the
  // next notification, which the socket gives while data is waiting.
  // The buffer has a block's worth of bytes behind the chunk, so that the
  // word splitter can read whole blocks up to the end of any line.
  if (FReceiveBuffer.empty()) FReceiveBuffer.resize(ReceiveChunk + ScanBlock);
  size_t total = 0;
  while (total < ReadBudget) {
    const int n = Socket->ReceiveBuf(FReceiveBuffer.data(), static_cast<int>(ReceiveChunk));
    if (n <= 0) break;
    total += static_cast<size_t>(n);
    const size_t got = static_cast<size_t>(n);
    FeedText(std::string_view(FReceiveBuffer.data(), got), ReceiveChunk + ScanBlock - got);
  }
}

// Cuts text into lines at LF, continuing the run held from the last read.
// Lines are the non-empty runs between LF bytes (a CR before the LF stays);
// a run that grows past ChatwireMaxLine without LF is handled as a line of
// that length, and what follows starts a new run. The bytes behind the last
// LF are held for the next read.
void TChatwire::FeedText(std::string_view text, size_t slack) {
  try {
    CutLines(text, text.data() + text.size() + slack);
  } catch (...) {
    // A handler threw: the further lines of this read are lost, but a
    // partial last line is kept, so that its rest is not taken for a line.
    const size_t lf = text.rfind('\n');
    const std::string_view tail = lf == text.npos ? text : text.substr(lf + 1);
    FHeld.assign(tail.size() <= ChatwireMaxLine ? tail : std::string_view());
    throw;
  }
}

namespace {

// Finds the LF bytes of a text in order, a block at a time: the LFs of a
// block are noted as bits, so that the next line's end is usually found
// without looking at its bytes again or calling memchr. Near the end of
// what may be read, memchr takes over.
class LineFeeds {
public:
  LineFeeds(std::string_view text, const char* readableEnd) noexcept
      : FEnd(text.data() + text.size()), FReadableEnd(readableEnd) {}

  // The place of the first LF in rest (the unread end of the text), or npos.
  size_t Next(std::string_view rest) noexcept {
    const char* from = rest.data();
    if (FBlock && from < FBlock + ScanBlock) {
      // No LF lies between the last one found and FBlock; a line cut at the
      // length limit can leave rest in front of FBlock.
      const uint64_t bits = from > FBlock ? FBits & (~uint64_t{0} << (from - FBlock)) : FBits;
      if (bits != 0) return static_cast<size_t>(FBlock + std::countr_zero(bits) - from);
      from = FBlock + ScanBlock;
    }
    FBlock = nullptr;
    for (; from < FEnd; from += ScanBlock) {
      if (FReadableEnd - from < static_cast<ptrdiff_t>(ScanBlock)) {
        const void* lf = memchr(from, '\n', static_cast<size_t>(FEnd - from));
        return lf ? static_cast<size_t>(static_cast<const char*>(lf) - rest.data()) : std::string_view::npos;
      }
      uint64_t bits = ByteBits64(from, '\n');
      if (FEnd - from < static_cast<ptrdiff_t>(ScanBlock)) bits &= (uint64_t{1} << (FEnd - from)) - 1;
      FBlock = from;
      FBits = bits;
      if (bits != 0) return static_cast<size_t>(from + std::countr_zero(bits) - rest.data());
    }
    return std::string_view::npos;
  }

private:
  const char* const FEnd;
  const char* const FReadableEnd;
  const char* FBlock = nullptr;  // the block whose LFs FBits holds
  uint64_t FBits = 0;
};

}  // namespace

// Handles the lines of text; text is advanced past each line before the
// line is handled, so it always holds what has not been looked at yet.
void TChatwire::CutLines(std::string_view& text, const char* readableEnd) {
  LineFeeds lineFeeds(text, readableEnd);
  while (!text.empty()) {
    const size_t room = ChatwireMaxLine - FHeld.size();  // FHeld never exceeds the limit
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
      if (!piece.empty()) HandleLine(piece, readableEnd);
    } else {
      FHeld.append(piece);
      FLine.swap(FHeld);
      FHeld.clear();
      HandleLine(FLine, FLine.data() + FLine.size());
    }
  }
}

// The connection has ended: a held run is the last line of it.
void TChatwire::EndOfConnection() {
  if (FReading) {
    FEndPending = true;
    return;
  }
  FEndPending = false;
  if (FHeld.empty()) return;
  FLine.swap(FHeld);
  FHeld.clear();
  {
    ReadingFlag reading(FReading);
    FReadAgain = false;
    HandleLine(FLine, FLine.data() + FLine.size());
  }
  if (FReadAgain) SocketRead(nullptr, FReadSocket);
}

// The line is looked at where it lies (normally the receive buffer) and
// copied into FLine only for an event that passes it.
void TChatwire::HandleLine(std::string_view line, const char* readableEnd) {
  SplitWords(line, readableEnd);
  if (IsPingLine(line)) {
    HandlePing(line);
    return;
  }
  ParseLine(*FWordList, line);
}

namespace {

// The spaces of the block of the line at base, as bits; bytes behind the
// line count as spaces. Bytes up to readableEnd may be read behind the
// line; a block that would pass it is read ending at the line's end
// instead, and only a line shorter than a block is copied to be read.
[[gnu::always_inline]] inline uint64_t SpaceBlock(std::string_view line, size_t base,
                                                  const char* readableEnd) noexcept {
  const char* const text = line.data();
  const size_t left = line.size() - base;
  uint64_t spaces;
  if (static_cast<size_t>(readableEnd - (text + base)) >= ScanBlock) {
    spaces = ByteBits64(text + base, ' ');
  } else if (line.size() >= ScanBlock) {
    spaces = ByteBits64(text + line.size() - ScanBlock, ' ') >> (ScanBlock - left);
  } else {
    char block[ScanBlock] = {};
    std::memcpy(block, text, line.size());
    spaces = ByteBits64(block, ' ');
  }
  if (left < ScanBlock) spaces |= ~uint64_t{0} << left;
  return spaces;
}

}  // namespace

// Fills the word list with the words of the line: the non-empty pieces
// between single spaces, as views into the line. The parser reads no word
// behind the fifth, and only whether there are more than four, so the list
// stops at five words and the rest of the line is not scanned.
//
// The line is looked at ScanBlock bytes at a time, as bits that mark its
// spaces. In the usual line, which starts with a word and has single
// spaces between its first words, each space ends a word; the first block
// is read that way. Any other block is read by its edges: the bits of the
// bytes that differ from the byte before them (space or not) mark where
// words begin and end, alternately.
void TChatwire::SplitWords(std::string_view line, const char* readableEnd) {
  TLineWords& words = *FWordList;
  words.ReadableEnd = readableEnd;
  const char* const text = line.data();
  const size_t size = line.size();
  if (size == 0) {
    words.Count = 0;
    return;
  }
  int n = 0;
  size_t begin = 0;
  uint64_t inWord = 0;  // whether the byte in front of the block belongs to a word
  size_t base = 0;
  const uint64_t first = SpaceBlock(line, 0, readableEnd);
  if ((first & 1) == 0) {
    uint64_t rest = first;
    for (;;) {
      if (rest == 0) {  // the word at begin runs on into the next block
        inWord = begin < ScanBlock;
        base = ScanBlock;
        break;
      }
      const size_t end = static_cast<size_t>(std::countr_zero(rest));
      rest &= rest - 1;
      words.Items[static_cast<size_t>(n++)] = std::string_view(text + begin, end - begin);
      if (n == MaxWords || end >= size) {
        words.Count = n;
        return;
      }
      begin = end + 1;
      if (begin < ScanBlock && (rest >> begin & 1) != 0) {  // two spaces in a row: read by edges
        n = 0;
        begin = 0;
        break;
      }
    }
  }
  for (; base < size && n < MaxWords; base += ScanBlock) {
    const uint64_t wordBytes = ~SpaceBlock(line, base, readableEnd);
    for (uint64_t edges = wordBytes ^ ((wordBytes << 1) | inWord); edges != 0; edges &= edges - 1) {
      const size_t at = base + static_cast<size_t>(std::countr_zero(edges));
      if (inWord) {
        words.Items[static_cast<size_t>(n++)] = std::string_view(text + begin, at - begin);
        if (n == MaxWords) break;
      } else {
        begin = at;
      }
      inWord ^= 1u;
    }
  }
  if (inWord && n < MaxWords) words.Items[static_cast<size_t>(n++)] = std::string_view(text + begin, size - begin);
  words.Count = n;
}

void TChatwire::HandlePing(std::string_view line) {
  if (FPingReply == Manual) {
    if (OnPing) OnPing(this, NoPong, RawLine(line));
    return;
  }
  const std::string_view token = PingToken(line);
  if (token.empty()) {
    // Nothing to echo: a PONG without a token would be refused anyway.
    if (OnPing) OnPing(this, NoPong, RawLine(line));
    return;
  }
  FOut.assign("PONG ");
  FOut.append(token);
  FOut.append("\r\n");
  SendLine(FOut);
  if (OnPing) OnPing(this, AutoPong, RawLine(line));
}

// ---- the line parser ----

// From and shortfrom of a user's prefix; bang is the place of its first "!".
void TChatwire::Senders(std::string_view word0, size_t bang) {
  LongSender(word0);
  ShortSender(word0, bang);
}

void TChatwire::LongSender(std::string_view w) { SetText(FFrom, !w.empty() && w[0] == ':' ? w.substr(1) : w); }

// Item 0 of word 0 split at "!" (empty pieces dropped), without a leading
// ":". With the place of the first "!" known and not at the start, item 0
// is the text in front of it.
void TChatwire::ShortSender(std::string_view w, size_t bang) {
  if (bang == 0 || bang == w.npos) {
    while (!w.empty() && w[0] == '!') w.remove_prefix(1);
    bang = w.find('!');
  }
  if (bang != w.npos) w = w.substr(0, bang);
  if (!w.empty() && w[0] == ':') w.remove_prefix(1);
  SetText(FShort, w);
}

// A word passed to an event as a String of its own.
const String& TChatwire::WordText(std::string_view word) {
  SetText(FWord, word);
  return FWord;
}

// The text behind "word0 ... wordLast :" in the line: item 0 of the line
// split at that head, with empty pieces dropped. Usually the rest of the
// line (up to a second occurrence of the head); the whole line when the head
// does not occur; empty when the line is nothing but heads.
void TChatwire::TextAfterHead(const TLineWords& Words, int last, std::string_view line) {
  // The usual line starts with its head: its words stand at its start,
  // one space apart, and " :" follows the last of them. The head is then
  // that start of the line itself and need not be built.
  if (Words[0].data() == line.data()) {
    bool single = true;
    for (int i = 1; i <= last && single; ++i)
      single = Words[i].data() == Words[i - 1].data() + Words[i - 1].size() + 1;
    const size_t headEnd = static_cast<size_t>(Words[last].data() + Words[last].size() - line.data());
    if (single && line.substr(headEnd, 2) == " :") {
      const size_t headSize = headEnd + 2;
      SetText(FText, FirstPiece(line, line.substr(0, headSize), headSize, Words.ReadableEnd));
      return;
    }
  }
  FHead.clear();
  for (int i = 0; i <= last; ++i) {
    if (i > 0) FHead.push_back(' ');
    FHead.append(Words[i]);
  }
  FHead.append(" :");
  SetText(FText, FirstPiece(line, FHead));
}

// The line as the String that events pass as RawData: FLine, which takes a
// copy of the line unless it holds the line already.
const String& TChatwire::RawLine(std::string_view Line) {
  if (Line.data() != FLine.data()) SetText(FLine, Line);
  return FLine;
}

void TChatwire::FireRawData(std::string_view Line) {
  if (OnRawData) OnRawData(this, RawLine(Line));
}

void TChatwire::ParseLine(const TLineWords& Words, std::string_view Line) {
  if (Words.Count <= 2) return FireRawData(Line);
  const std::string_view command = Words[1];
  if (command.size() == 3 && ParseNumeric(Words, Line)) return;
  // Only commands of four or seven letters are read from users; any other
  // word needs no look at the prefix.
  if (command.size() == 4 || command.size() == 7) {
    const size_t bang = UserPrefixBang(Words[0], Words.ReadableEnd);
    if (bang != std::string_view::npos) return ParseUserCommand(Words, Line, bang);
  }
  FireRawData(Line);
}

// A line with a user prefix: the named commands; each ends the line with or
// without a handler. Anything else is raw data.
void TChatwire::ParseUserCommand(const TLineWords& Words, std::string_view Line, size_t bang) {
  TIDOnJoinMsg* event = nullptr;  // join, part and quit share the event type
  switch (ClassifyUserCommand(Words[1])) {
    case UserCommand::Join: event = &OnJoinMsg; break;
    case UserCommand::Part: event = &OnPartMsg; break;
    case UserCommand::Quit: event = &OnQuitMsg; break;
    case UserCommand::Nick:
      if (OnNickChange) {
        Senders(Words[0], bang);
        TextAfterHead(Words, 1, Line);
        OnNickChange(this, FFrom, FShort, FText, RawLine(Line));
      }
      return;
    case UserCommand::Privmsg:
      if (Words.Count > 3) return ParsePrivmsg(Words, Line, bang);
      return FireRawData(Line);
    case UserCommand::None: return FireRawData(Line);
  }
  if (*event) {
    Senders(Words[0], bang);
    TextAfterHead(Words, 1, Line);
    (*event)(this, FFrom, FShort, FText, RawLine(Line));
  }
}

// A command word of three characters: the numerics with typed events are
// known by it alone (a line too short for their values is raw data), and
// any other numeric is reported as such. False when it is no numeric.
bool TChatwire::ParseNumeric(const TLineWords& Words, std::string_view Line) {
  const int n = Words.Count;
  const std::string_view command = Words[1];
  if (command == "353") {
    if (n < 5) {
      FireRawData(Line);
    } else if (On353) {
      LongSender(Words[0]);
      TextAfterHead(Words, 4, Line);
      On353(this, FFrom, WordText(Words[4]), FText, RawLine(Line));
    }
    return true;
  }
  const bool named = command == "366" || command == "332" || command == "433";
  if (named && n < 4) {
    FireRawData(Line);
  } else if (command == "366") {
    if (On366) On366(this, WordText(Words[3]), RawLine(Line));
  } else if (command == "332") {
    if (On332) {
      TextAfterHead(Words, 3, Line);
      On332(this, WordText(Words[3]), FText, RawLine(Line));
    }
  } else if (command == "433") {
    HandleNickInUse(Words, Line);
  } else if (IsNumericCommand(command)) {
    if (OnUnknownNumeric) OnUnknownNumeric(this, WordText(command), RawLine(Line));
  } else {
    return false;
  }
  return true;
}

// A user's PRIVMSG with a text: a CTCP version request (answered, then
// reported as raw data), a channel message or a private message.
void TChatwire::ParsePrivmsg(const TLineWords& Words, std::string_view Line, size_t bang) {
  if (IsVersionRequest(Words[3])) {
    SendVersionReply(Words, bang);
    return FireRawData(Line);
  }
  const std::string_view target = Words[2];
  const bool channel = target[0] == '#' || target[0] == '&';
  if (channel ? !OnChannelMsg : !OnPrivateMsg) return;
  Senders(Words[0], bang);
  TextAfterHead(Words, 2, Line);
  if (channel)
    OnChannelMsg(this, FFrom, FShort, WordText(target), FText, RawLine(Line));
  else
    OnPrivateMsg(this, FFrom, FShort, WordText(target), FText, RawLine(Line));
}

// Numeric 433, nickname in use. With ChangeAltNick Auto the component tries
// AltNickName once, leaving both nickname properties as configured; a 433
// for AltNickName itself is reported. Nothing happens without a handler.
void TChatwire::HandleNickInUse(const TLineWords& Words, std::string_view Line) {
  if (!On433) return;
  const std::string_view nickInUse = Words[3];
  if (FChangeAltNick == Manual || FAltNickName == nickInUse) {
    On433(this, WordText(nickInUse), RawLine(Line));
    return;
  }
  // ChangeNick moves NickName to AltNickName; exchanging the two afterwards
  // (also when its send raises) leaves both as they were.
  CheckArgument("ChangeNick", FAltNickName);
  struct Exchange {
    String& a;
    String& b;
    ~Exchange() { a.swap(b); }
  } restore{FNickName, FAltNickName};
  ChangeNick(FAltNickName);
}

// A CTCP reply travels as a NOTICE: a client answers no NOTICE automatically,
// so two clients that both answer VERSION requests cannot loop.
void TChatwire::SendVersionReply(const TLineWords& Words, size_t bang) {
  ShortSender(Words[0], bang);
  FOut.assign("NOTICE ");
  FOut.append(FShort);
  FOut.append(" :\x01VERSION ");
  FOut.append(ChatwireVersionText);
  FOut.append("\x01\r\n");
  SendLine(FOut);
}

// ---- commands ----

void TChatwire::ChangeNick(const String& ANewNick) {
  CheckArgument("ChangeNick", ANewNick);
  String nick = ANewNick;  // may be one of the two properties changed below
  FAltNickName = std::move(FNickName);
  FNickName = std::move(nick);
  SendLine("NICK " + FNickName + "\r\n");
}

void TChatwire::SendChannelMsg(const String& AChannel, const String& AMessage) {
  CheckArgument("SendChannelMsg", AChannel);
  CheckArgument("SendChannelMsg", AMessage);
  SendLine("PRIVMSG " + AChannel + " :" + AMessage + "\r\n");
}

void TChatwire::SendPrivateMsg(const String& ANick, const String& AMessage) {
  CheckArgument("SendPrivateMsg", ANick);
  CheckArgument("SendPrivateMsg", AMessage);
  SendLine("PRIVMSG " + ANick + " :" + AMessage + "\r\n");
}

void TChatwire::JoinChannel(const String& AChannel) {
  CheckArgument("JoinChannel", AChannel);
  SendLine("JOIN " + AChannel + "\r\n");
}

void TChatwire::PartChannel(const String& AChannel) {
  CheckArgument("PartChannel", AChannel);
  SendLine("PART " + AChannel + "\r\n");
}

void TChatwire::SendRawCommand(const String& ALine) {
  CheckArgument("SendRawCommand", ALine);
  SendLine(ALine + "\r\n");
}

// ---- address conversion ----

namespace {
// The dot-separated non-empty pieces of text, last first, joined with dots.
String ReverseDottedParts(TComponent* owner, const String& text) {
  TBrkApart splitter(owner);
  splitter.SetBreakString(".");
  splitter.SetBaseString(text);
  splitter.BreakApart();
  const TStringList& parts = *splitter.StringList();
  String reversed;
  for (int i = parts.Count() - 1; i >= 0; --i) {
    reversed += parts[i];
    reversed += '.';
  }
  if (!reversed.empty()) reversed.pop_back();
  return reversed;
}
}  // namespace

String TChatwire::LongIPToDottedIP(uint32_t AValue) {
  // inet_ntoa reads the number's bytes as they lie in memory as the
  // address in network order; reversing the parts puts bits 31..24 first.
  in_addr addr{};
  addr.s_addr = AValue;
  return ReverseDottedParts(this, inet_ntoa(addr));
}

uint32_t TChatwire::DottedIPToLongIP(const char* AText) {
  const String reversed = ReverseDottedParts(this, AText ? String(AText) : String());
  return static_cast<uint32_t>(inet_addr(reversed.c_str()));
}

// ---- published metadata ----

const TClassInfo& TChatwire::StaticClassInfo() {
  static const TClassInfo info =
      TClassBuilder<TChatwire>("TChatwire", &TComponent::StaticClassInfo())
          .Property("UserName", &TChatwire::UserName, &TChatwire::SetUserName)
          .Property("RealName", &TChatwire::RealName, &TChatwire::SetRealName)
          .Property("EmailAddr", &TChatwire::EmailAddr, &TChatwire::SetEmailAddr)
          .Property("NickName", &TChatwire::NickName, &TChatwire::SetNickName)
          .Property("AltNickName", &TChatwire::AltNickName, &TChatwire::SetAltNickName)
          .Property("IrcAddr", &TChatwire::IrcAddr, &TChatwire::SetIrcAddr)
          .Property("IrcPort", &TChatwire::IrcPort, &TChatwire::SetIrcPort)
          .Property("IrcGroup", &TChatwire::IrcGroup, &TChatwire::SetIrcGroup)
          .Property("IrcPassword", &TChatwire::IrcPassword, &TChatwire::SetIrcPassword)
          .NotStored()  // a secret: a stored design must not carry it in the clear
          .Enum("PingReply", &TChatwire::PingReply, &TChatwire::SetPingReply, {"Manual", "Auto"})
          .Enum("ChangeAltNick", &TChatwire::ChangeAltNick, &TChatwire::SetChangeAltNick, {"Manual", "Auto"})
          .Property("QuitMessage", &TChatwire::QuitMessage, &TChatwire::SetQuitMessage)
          .Property("Tag", &TChatwire::Tag, &TChatwire::SetTag)
          .Event("OnDataAvailable", &TChatwire::OnDataAvailable)
          .Event("OnDataSent", &TChatwire::OnDataSent)
          .Event("OnConnected", &TChatwire::OnConnected)
          .Event("OnError", &TChatwire::OnError)
          .Event("OnPing", &TChatwire::OnPing)
          .Event("OnRawData", &TChatwire::OnRawData)
          .Event("OnChannelMsg", &TChatwire::OnChannelMsg)
          .Event("OnPrivateMsg", &TChatwire::OnPrivateMsg)
          .Event("OnNickChange", &TChatwire::OnNickChange)
          .Event("OnJoinMsg", &TChatwire::OnJoinMsg)
          .Event("OnPartMsg", &TChatwire::OnPartMsg)
          .Event("OnQuitMsg", &TChatwire::OnQuitMsg)
          .Event("On332", &TChatwire::On332)
          .Event("On353", &TChatwire::On353)
          .Event("On366", &TChatwire::On366)
          .Event("On433", &TChatwire::On433)
          .Event("OnUnknownNumeric", &TChatwire::OnUnknownNumeric)
          .Build();
  return info;
}

namespace {
const bool registered = (RegisterClass(TChatwire::StaticClassInfo()), true);
}

}  // namespace cw

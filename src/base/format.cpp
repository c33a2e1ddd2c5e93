/*
 * Implements the Go-style formatting declared in the header. quote decodes UTF-8 rune by rune with
 * decodeRune and uses isPrintRune to choose, for each rune, its raw bytes or an escape.
 * formatDuration builds its numbers through fmtFrac, and both RFC 3339 formatters share
 * formatTime. parseRFC3339 reads the same shapes back. FmtArg renders its variant once per verb,
 * and sprintfArgs walks the format and uses up arguments in order. errorfArgs repeats that walk to
 * find which argument a %w names.
 */
#include "base/format.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/parse_int.h"

namespace base {

namespace {

// Decodes one UTF-8 sequence at s[i]; returns the rune and its length, or -1 for a bad byte.
std::pair<std::int32_t, std::size_t> decodeRune(std::string_view s, std::size_t i) {
  // Bytes are read as unsigned so the comparisons against 0x80, 0xC0 and so on hold for bytes
  // above 0x7F.
  auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return {c, 1};
  // The lead byte picks the length: F0–F4 give 4, E0–EF give 3, C2–DF give 2. Continuation bytes
  // 80–BF and the overlong leads C0 and C1 give 0. Bytes F5–FF land on 3 here and are rejected by
  // the next line.
  std::size_t n = c >= 0xF0 && c <= 0xF4 ? 4 : c >= 0xE0 ? 3 : c >= 0xC2 && c < 0xE0 ? 2 : 0;
  if (n == 0 || c > 0xF4 || i + n > s.size()) return {-1, 1};
  // The mask keeps the lead byte's payload bits: 0x7F >> 2 is 0x1F for two bytes, 0x0F for three
  // and 0x07 for four.
  std::int32_t r = c & (0x7F >> n);
  for (std::size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {-1, 1};
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // Rejects overlong forms, values past 0x10FFFF and surrogates; E0 80 80 decodes to 0, below
  // 0x800, so it fails. A failure always reports length 1, so the caller escapes one byte and
  // decodes again from the next.
  if ((n == 3 && r < 0x800) || (n == 4 && (r < 0x10000 || r > 0x10FFFF)) || (r >= 0xD800 && r <= 0xDFFF)) {
    return {-1, 1};
  }
  return {r, n};
}

// Go's unicode.IsPrint, close enough for messages: controls, separators and format
// characters are escaped; letters, marks, numbers, punctuation and symbols are kept.
bool isPrintRune(std::int32_t r) {
  // ASCII controls, DEL, the C1 controls and no-break space are escaped.
  if (r < 0x20 || r == 0x7F) return false;
  if (r >= 0x80 && r <= 0xA0) return false;
  if (r == 0xAD) return false;
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) || (r >= 0x205F && r <= 0x206F)) return false;
  if (r == 0x3000 || r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  return true;
}

// Writes a byte as \x with two lowercase hex digits.
void appendHexByte(std::string& out, unsigned char c) {
  static const char* digits = "0123456789abcdef";
  out += "\\x";
  out += digits[c >> 4];
  out += digits[c & 15];
}

// Example: v = 1500000 with prec 6 skips five zeros, keeps 5 and returns "1" with buf ".5". Zeros
// become digits only once a nonzero digit has been seen, so trailing zeros drop and inner ones
// stay.
std::string fmtFrac(std::uint64_t v, int prec, std::string& buf) {
  // Go's fmtFrac: prints the fraction of v with prec digits, dropping trailing zeros.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) buf = "." + digits;
  else buf.clear();
  return std::to_string(v);
}

std::string formatTime(SystemTime t, bool fractional, bool local) {
  using namespace std::chrono;
  // Splits into whole seconds and nanoseconds rounded toward negative infinity. ns = -1 gives secs
  // -1 and nanos 999999999, so times before the epoch print the right second.
  auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::int64_t secs = ns / 1000000000;
  std::int64_t nanos = ns % 1000000000;
  if (nanos < 0) {
    nanos += 1000000000;
    secs -= 1;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // localtime_r fills tm_gmtoff, which gives the offset below.
  if (local) localtime_r(&tt, &tm);
  else gmtime_r(&tt, &tm);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                tm.tm_hour, tm.tm_min, tm.tm_sec);
  std::string out = buf;
  // nanos 500000000 prints as "500000000", which is trimmed to ".5".
  if (fractional && nanos != 0) {
    std::snprintf(buf, sizeof buf, "%09lld", static_cast<long long>(nanos));
    std::string f = buf;
    while (!f.empty() && f.back() == '0') f.pop_back();
    out += "." + f;
  }
  // UTC always ends in Z, and a local zone at offset zero prints Z as well.
  long off = local ? tm.tm_gmtoff : 0;
  if (off == 0) {
    out += "Z";
  } else {
    char sign = off < 0 ? '-' : '+';
    if (off < 0) off = -off;
    // Offset seconds become hours and minutes: 10800 gives "+03:00", and leftover seconds are
    // dropped.
    std::snprintf(buf, sizeof buf, "%c%02ld:%02ld", sign, off / 3600, (off % 3600) / 60);
    out += buf;
  }
  return out;
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    auto [r, n] = decodeRune(s, i);
    if (r < 0) {
      appendHexByte(out, static_cast<unsigned char>(s[i]));
      i += 1;
      continue;
    }
    switch (r) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (isPrintRune(r)) {
          out.append(s.substr(i, n));
        } else if (r < 0x80) {
          appendHexByte(out, static_cast<unsigned char>(r));
        } else {
          char buf[16];
          if (r > 0xFFFF) std::snprintf(buf, sizeof buf, "\\U%08x", static_cast<unsigned>(r));
          else std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned>(r));
          out += buf;
        }
    }
    i += n;
  }
  out += "\"";
  return out;
}

std::string formatDuration(Duration d) {
  std::int64_t ns = d.count();
  if (ns == 0) return "0s";
  bool neg = ns < 0;
  // Takes the magnitude without overflowing at the most negative value: -(INT64_MIN + 1) is
  // INT64_MAX, and adding 1 as unsigned gives 2^63.
  std::uint64_t u = neg ? static_cast<std::uint64_t>(-(ns + 1)) + 1 : static_cast<std::uint64_t>(ns);
  std::string out;
  std::string frac;
  // Below a second the unit follows the size: 999 gives "999ns", and 1500000 gives "1.5ms" with
  // six fraction digits.
  if (u < 1000000000ULL) {
    int prec;
    const char* unit;
    if (u < 1000ULL) {
      out = std::to_string(u) + "ns";
      return neg ? "-" + out : out;
    } else if (u < 1000000ULL) {
      prec = 3;
      unit = "\u00b5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    std::string whole = fmtFrac(u, prec, frac);
    out = whole + frac + unit;
  } else {
    // 90500000000 ns gives whole "90" and frac ".5", so "30.5s", then "1m30.5s"; hours are added
    // only when nonzero.
    std::string whole = fmtFrac(u, 9, frac);  // whole seconds
    std::uint64_t secs = parseInt<std::uint64_t>(whole).value_or(0);
    out = std::to_string(secs % 60) + frac + "s";
    std::uint64_t mins = secs / 60;
    if (mins > 0) {
      out = std::to_string(mins % 60) + "m" + out;
      std::uint64_t hours = mins / 60;
      if (hours > 0) out = std::to_string(hours) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

std::string formatRFC3339(SystemTime t, bool fractional) { return formatTime(t, fractional, false); }
std::string formatRFC3339Local(SystemTime t, bool fractional) { return formatTime(t, fractional, true); }

std::optional<SystemTime> parseRFC3339(std::string_view s) {
  // The shortest valid text, "YYYY-MM-DDTHH:MM:SSZ", is 20 characters, so every fixed index read
  // below is in range.
  if (s.size() < 20) return std::nullopt;
  // Fixed-width fields of digits only (no sign, no blank); -1 where there are none.
  auto digits = [&](std::size_t at, std::size_t n) {
    // A field that fails parseInt becomes -1u, which the cast turns into -1 so the min check below
    // catches it.
    return static_cast<int>(parseInt<unsigned>(s.substr(at, n)).value_or(-1u));
  };
  int Y = digits(0, 4), M = digits(5, 2), D = digits(8, 2), h = digits(11, 2), m = digits(14, 2), sec = digits(17, 2);
  if (std::min({Y, M, D, h, m, sec}) < 0 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  std::size_t i = 19;
  std::int64_t nanos = 0;
  // Up to nine fraction digits are kept and further digits are read but dropped. Fewer are scaled
  // up, so ".5" becomes 500000000. A dot with no digits is rejected.
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (digits < 9) {
        nanos = nanos * 10 + (s[i] - '0');
        ++digits;
      }
      ++i;
    }
    if (digits == 0) return std::nullopt;
    for (; digits < 9; ++digits) nanos *= 10;
  }
  long off = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh = digits(i + 1, 2), om = digits(i + 4, 2);
    if (oh < 0 || om < 0) return std::nullopt;
    // "-05:30" gives -(18000 + 1800) = -19800 seconds.
    off = (oh * 3600 + om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  // The day is only bounded to 1–31 and a second of 60 is allowed. timegm then normalizes the
  // fields.
  if (i != s.size() || M < 1 || M > 12 || D < 1 || D > 31 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  std::tm tm{};
  tm.tm_year = Y - 1900;
  tm.tm_mon = M - 1;
  tm.tm_mday = D;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = sec;
  // Subtracting the offset moves local time to UTC: 08:05 at +03:00 becomes 05:05.
  std::time_t secs = timegm(&tm) - off;
  return SystemTime(std::chrono::duration_cast<SystemTime::duration>(std::chrono::seconds(secs) +
                                                                     std::chrono::nanoseconds(nanos)));
}

// A list prints its elements space-separated inside brackets, and a double uses %g.
std::string FmtArg::plain() const {
  struct V {
    std::string operator()(const std::string& s) const { return s; }
    std::string operator()(bool b) const { return b ? "true" : "false"; }
    std::string operator()(std::int64_t i) const { return std::to_string(i); }
    std::string operator()(std::uint64_t i) const { return std::to_string(i); }
    std::string operator()(double d) const {
      char buf[64];
      std::snprintf(buf, sizeof buf, "%g", d);
      return buf;
    }
    std::string operator()(Duration d) const { return formatDuration(d); }
    std::string operator()(const Error& e) const { return e.message(); }
    std::string operator()(const List& l) const {
      std::string out = "[";
      for (std::size_t i = 0; i < l.size(); ++i) {
        if (i) out += " ";
        out += l[i];
      }
      return out + "]";
    }
  };
  return std::visit(V{}, v_);
}

std::string FmtArg::quoted() const {
  // A list quotes each element, as in ["a" "b"]. Any other value quotes its plain text, so a
  // 1.5-second Duration becomes "\"1.5s\"".
  if (const auto* l = std::get_if<List>(&v_)) {
    std::string out = "[";
    for (std::size_t i = 0; i < l->size(); ++i) {
      if (i) out += " ";
      out += quote((*l)[i]);
    }
    return out + "]";
  }
  return quote(plain());
}

// Only integer and Duration alternatives have a decimal form, and a Duration gives its nanosecond
// count. The nullopt result lets sprintfArgs print a %!d(...) marker.
std::optional<std::string> FmtArg::decimal() const {
  if (const auto* i = std::get_if<std::int64_t>(&v_)) return std::to_string(*i);
  if (const auto* u = std::get_if<std::uint64_t>(&v_)) return std::to_string(*u);
  if (const auto* d = std::get_if<Duration>(&v_)) return std::to_string(d->count());
  return std::nullopt;
}

// A negative int64 prints as a sign and magnitude, so -255 gives "-ff". Non-numeric values print
// every byte of their plain text, so "hi" gives "6869".
std::string FmtArg::hex() const {
  static const char* digits = "0123456789abcdef";
  if (auto d = decimal()) {
    std::uint64_t u;
    if (const auto* i = std::get_if<std::int64_t>(&v_)) {
      if (*i < 0) {
        char buf[32];
        std::snprintf(buf, sizeof buf, "-%llx", static_cast<unsigned long long>(-*i));
        return buf;
      }
      u = static_cast<std::uint64_t>(*i);
    } else if (const auto* x = std::get_if<std::uint64_t>(&v_)) {
      u = *x;
    } else {
      u = static_cast<std::uint64_t>(std::get<Duration>(v_).count());
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(u));
    return buf;
  }
  std::string s = plain(), out;
  for (unsigned char c : s) {
    out += digits[c >> 4];
    out += digits[c & 15];
  }
  return out;
}

// A single pass in which every verb except %% uses the next argument. A lone trailing '%' is
// copied literally. There are no flags or widths: the character after '%' is the verb.
std::string sprintfArgs(std::string_view format, const std::vector<FmtArg>& args) {
  std::string out;
  std::size_t next = 0;
  for (std::size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c != '%' || i + 1 >= format.size()) {
      out += c;
      continue;
    }
    char verb = format[++i];
    if (verb == '%') {
      out += '%';
      continue;
    }
    if (next >= args.size()) {
      out += "%!";
      out += verb;
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[next++];
    switch (verb) {
      case 's':
      case 'v':
      case 'w':
        out += a.plain();
        break;
      case 'q':
        out += a.quoted();
        break;
      case 'd':
        // %d on a string "x" prints "%!d(x)".
        if (auto d = a.decimal()) out += *d;
        else out += "%!d(" + a.plain() + ")";
        break;
      case 'x':
        out += a.hex();
        break;
      default:
        out += "%!";
        out += verb;
        out += "(" + a.plain() + ")";
    }
  }
  // Unused arguments are listed at the end, as in "%!(EXTRA a, b)".
  if (next < args.size()) {
    out += "%!(EXTRA ";
    for (std::size_t k = next; k < args.size(); ++k) {
      if (k > next) out += ", ";
      out += args[k].plain();
    }
    out += ")";
  }
  return out;
}

// The loop counts arguments exactly as sprintfArgs does, so argIndex follows the argument each
// verb used. The first %w whose argument holds an Error is wrapped. A %w with anything else is
// skipped, and the search goes on.
Error errorfArgs(std::string_view format, const std::vector<FmtArg>& args) {
  std::string text = sprintfArgs(format, args);
  // The first %w argument that is an error becomes the wrapped cause.
  std::size_t argIndex = 0;
  for (std::size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    char verb = format[++i];
    if (verb == '%') continue;
    if (verb == 'w' && argIndex < args.size()) {
      if (const Error* cause = args[argIndex].error()) return Error::wrap(std::move(text), *cause);
    }
    ++argIndex;
  }
  return Error(std::move(text));
}

}  // namespace base

// The parts of the HTTP client that read outside input without touching the
// network: the status table, the response head, Content-Length and the
// chunked framing. Kept apart from the task so the fuzz targets link them alone.
#include <cstring>
#include <string_view>

#include "net/SimpleHTTPClient.h"

const SimpleHTTPStatusCode SimpleHTTPClient_HTTPStatusCodes[62] = {
    {100, "Continue"},
    {101, "Switching Protocols"},
    {102, "Processing"},
    {103, "Early Hints"},
    {200, "OK"},
    {201, "Created"},
    {202, "Accepted"},
    {203, "Non-Authoritative Information"},
    {204, "No Content"},
    {205, "Reset Content"},
    {206, "Partial Content"},
    {207, "Multi-Status"},
    {208, "Already Reported"},
    {226, "IM Used"},
    {300, "Multiple Choices"},
    {301, "Moved Permanently"},
    {302, "Found"},
    {303, "See Other"},
    {304, "Not Modified"},
    {305, "Use Proxy"},
    {307, "Temporary Redirect"},
    {308, "Permanent Redirect"},
    {400, "Bad Request"},
    {401, "Unauthorized"},
    {402, "Payment Required"},
    {403, "Forbidden"},
    {404, "Not Found"},
    {405, "Method Not Allowed"},
    {406, "Not Acceptable"},
    {407, "Proxy Authentication Required"},
    {408, "Request Timeout"},
    {409, "Conflict"},
    {410, "Gone"},
    {411, "Length Required"},
    {412, "Precondition Failed"},
    {413, "Content Too Large"},
    {414, "URI Too Long"},
    {415, "Unsupported Media Type"},
    {416, "Range Not Satisfiable"},
    {417, "Expectation Failed"},
    {418, "I'm a teapot"},
    {421, "Misdirected Request"},
    {422, "Unprocessable Content"},
    {423, "Locked"},
    {424, "Failed Dependency"},
    {425, "Too Early"},
    {426, "Upgrade Required"},
    {428, "Precondition Required"},
    {429, "Too Many Requests"},
    {431, "Request Header Fields Too Large"},
    {451, "Unavailable For Legal Reasons"},
    {500, "Internal Server Error"},
    {501, "Not Implemented"},
    {502, "Bad Gateway"},
    {503, "Service Unavailable"},
    {504, "Gateway Timeout"},
    {505, "HTTP Version Not Supported"},
    {506, "Variant Also Negotiates"},
    {507, "Insufficient Storage"},
    {508, "Loop Detected"},
    {510, "Not Extended"},
    {511, "Network Authentication Required"},
};

const char* const g_SimpleHTTPClient_ErrorStrings[17] = {
    "Unknown error",
    "Timeout",
    "Connection failed",
    "Write failed",
    "Read failed",
    "Out of memory",
    "Invalid code",
    "Invalid header",
    "Unknown error",
    "Invalid content type",
    "Invalid JSON",
    "Failed on save",
    "Local file not exists",
    "Response head too large",
    "Response body too large",
    "Invalid content length",
    "Invalid transfer encoding",
};

namespace {

constexpr std::string_view k_LineEnd = "\r\n";
constexpr uint64_t k_ContentLengthMax = 1ull << 53;
constexpr uint32_t k_ChunkLineMax = 4096;     // a size line with its extensions
constexpr uint32_t k_TrailerMax = 16u << 10;  // all trailer lines together
constexpr uint8_t k_ChunkDigitsMax = 15;      // 60 bits: no size can overflow

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

std::string_view TrimTrailingBlanks(std::string_view s) {
  while (!s.empty() && IsBlank(s.back())) s.remove_suffix(1);
  return s;
}

bool EqualsNoCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// The status line "version SP code SP reason": 0 or an error code.
int ParseStatusLine(std::string_view line, SimpleHTTPResponseHead* head) {
  const size_t first = line.find(' ');
  if (first == std::string_view::npos || first == 0) return SimpleHTTPClient_Error_InvalidHeader;
  head->version.assign(line.substr(0, first));
  const size_t second = line.find(' ', first + 1);
  const std::string_view code =
      line.substr(first + 1, second == std::string_view::npos ? std::string_view::npos : second - first - 1);
  int32_t value = 0;
  if (code.size() != 3) return SimpleHTTPClient_Error_InvalidCode;
  for (char c : code) {
    if (c < '0' || c > '9') return SimpleHTTPClient_Error_InvalidCode;
    value = value * 10 + (c - '0');
  }
  head->status = value;
  if (!SimpleHTTPClient_IsKnownStatus(value)) return SimpleHTTPClient_Error_InvalidCode;
  if (second == std::string_view::npos) return SimpleHTTPClient_Error_InvalidHeader;
  head->reason.assign(line.substr(second + 1));
  return 0;
}

// One header line: kept when there is room; framing headers count always.
int ParseHeaderLine(std::string_view line, SimpleHTTPResponseHead* head) {
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos || colon == 0 || IsBlank(line[0])) return SimpleHTTPClient_Error_InvalidHeader;
  std::string name(line.substr(0, colon));
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view value = line.substr(colon + 1);
  while (!value.empty() && IsBlank(value.front())) value.remove_prefix(1);

  if (name == "content-length") {
    uint64_t length = 0;
    if (SimpleHTTPClient_ParseContentLength(value.data(), value.size(), &length) != 0)
      return SimpleHTTPClient_Error_InvalidContentLength;
    // Two lengths that differ leave the body's end unknown.
    if (head->contentLength >= 0 && static_cast<uint64_t>(head->contentLength) != length)
      return SimpleHTTPClient_Error_InvalidContentLength;
    head->contentLength = static_cast<int64_t>(length);
  } else if (name == "transfer-encoding") {
    if (!EqualsNoCase(TrimTrailingBlanks(value), "chunked")) return SimpleHTTPClient_Error_InvalidTransferEncoding;
    head->chunked = 1;
  }
  if (head->headerCount < SimpleHTTPClient_MaxHeaders) {
    SimpleHTTPHeader& h = head->headers[head->headerCount++];
    h.name = std::move(name);
    h.value.assign(value);
  }
  return 0;
}

}  // namespace

int SimpleHTTPClient_IsKnownStatus(int32_t code) {
  for (const SimpleHTTPStatusCode& s : SimpleHTTPClient_HTTPStatusCodes) {
    if (s.code == code) return 1;
  }
  return 0;
}

const char* SimpleHTTPClient_StatusText(int32_t code) {
  if (code >= 0 && code < static_cast<int32_t>(std::size(g_SimpleHTTPClient_ErrorStrings)))
    return g_SimpleHTTPClient_ErrorStrings[code];
  for (const SimpleHTTPStatusCode& s : SimpleHTTPClient_HTTPStatusCodes) {
    if (s.code == code) return s.text;
  }
  return g_SimpleHTTPClient_ErrorStrings[0];
}

int SimpleHTTPClient_ParseContentLength(const char* text, size_t n, uint64_t* out) {
  const std::string_view digits = TrimTrailingBlanks(std::string_view(text, n));
  if (digits.empty()) return -1;
  uint64_t value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return -1;
    value = value * 10 + static_cast<uint64_t>(c - '0');
    if (value > k_ContentLengthMax) return -1;
  }
  *out = value;
  return 0;
}

int SimpleHTTPClient_ParseHead(const char* data, size_t n, SimpleHTTPResponseHead* head) {
  *head = SimpleHTTPResponseHead{};
  head->contentLength = -1;
  const std::string_view text(data, n);
  const size_t end = text.find("\r\n\r\n");
  if (end == std::string_view::npos) return SimpleHTTPClient_Error_InvalidHeader;
  head->headLength = static_cast<uint32_t>(end + 4);
  std::string_view lines = text.substr(0, end + 2);  // every line with its "\r\n"

  size_t lineEnd = lines.find(k_LineEnd);
  if (int rc = ParseStatusLine(lines.substr(0, lineEnd), head); rc != 0) return rc;
  lines.remove_prefix(lineEnd + 2);
  while (!lines.empty()) {
    lineEnd = lines.find(k_LineEnd);
    if (int rc = ParseHeaderLine(lines.substr(0, lineEnd), head); rc != 0) return rc;
    lines.remove_prefix(lineEnd + 2);
  }
  if (head->chunked) head->contentLength = -1;  // the framing decides, not the length
  return 0;
}

// --- chunked framing ----------------------------------------------------------------

namespace {

int HexValue(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

void SimpleHTTPChunked_Initialize(SimpleHTTPChunked* d) { *d = SimpleHTTPChunked{}; }

int SimpleHTTPChunked_Decode(SimpleHTTPChunked* d, uint8_t* data, size_t n, size_t* out, size_t* used) {
  size_t in = 0, written = 0;
  auto broken = [&] {
    d->step = SimpleHTTPChunked_Step_Broken;
    return SimpleHTTPChunked_Broken;
  };
  while (in < n && d->step != SimpleHTTPChunked_Step_Done && d->step != SimpleHTTPChunked_Step_Broken) {
    if (d->step == SimpleHTTPChunked_Step_Data) {
      const size_t take = static_cast<size_t>(std::min<uint64_t>(d->remaining, n - in));
      memmove(data + written, data + in, take);
      written += take;
      in += take;
      d->remaining -= take;
      if (d->remaining == 0) d->step = SimpleHTTPChunked_Step_DataCR;
      continue;
    }
    const uint8_t c = data[in++];
    if (d->step == SimpleHTTPChunked_Step_Size || d->step == SimpleHTTPChunked_Step_Extension) {
      if (++d->lineBytes > k_ChunkLineMax) {
        broken();
        break;
      }
    } else if (d->step >= SimpleHTTPChunked_Step_Trailer && d->step <= SimpleHTTPChunked_Step_LastLF) {
      if (++d->lineBytes > k_TrailerMax) {
        broken();
        break;
      }
    }
    switch (d->step) {
      case SimpleHTTPChunked_Step_Size:
        if (const int v = HexValue(c); v >= 0) {
          if (++d->digits > k_ChunkDigitsMax) {
            broken();
            break;
          }
          d->remaining = (d->remaining << 4) | static_cast<uint64_t>(v);
        } else if (d->digits == 0) {
          broken();
        } else if (c == '\r') {
          d->step = SimpleHTTPChunked_Step_SizeLF;
        } else if (c == ';' || c == ' ' || c == '\t') {
          d->step = SimpleHTTPChunked_Step_Extension;
        } else {
          broken();
        }
        break;
      case SimpleHTTPChunked_Step_Extension:
        if (c == '\r')
          d->step = SimpleHTTPChunked_Step_SizeLF;
        else if (c == '\n')
          broken();
        break;
      case SimpleHTTPChunked_Step_SizeLF:
        if (c != '\n') {
          broken();
          break;
        }
        d->lineBytes = 0;
        d->digits = 0;
        d->step = d->remaining == 0 ? SimpleHTTPChunked_Step_Trailer : SimpleHTTPChunked_Step_Data;
        break;
      case SimpleHTTPChunked_Step_DataCR:
        d->step = c == '\r' ? SimpleHTTPChunked_Step_DataLF : (broken(), SimpleHTTPChunked_Step_Broken);
        break;
      case SimpleHTTPChunked_Step_DataLF:
        if (c != '\n') {
          broken();
          break;
        }
        d->step = SimpleHTTPChunked_Step_Size;
        break;
      case SimpleHTTPChunked_Step_Trailer:
        if (c == '\r')
          d->step = SimpleHTTPChunked_Step_LastLF;
        else if (c == '\n')
          broken();
        else
          d->step = SimpleHTTPChunked_Step_TrailerLine;
        break;
      case SimpleHTTPChunked_Step_TrailerLine:
        if (c == '\r')
          d->step = SimpleHTTPChunked_Step_TrailerLF;
        else if (c == '\n')
          broken();
        break;
      case SimpleHTTPChunked_Step_TrailerLF:
        d->step = c == '\n' ? SimpleHTTPChunked_Step_Trailer : (broken(), SimpleHTTPChunked_Step_Broken);
        break;
      case SimpleHTTPChunked_Step_LastLF:
        d->step = c == '\n' ? SimpleHTTPChunked_Step_Done : (broken(), SimpleHTTPChunked_Step_Broken);
        break;
      default: broken(); break;
    }
  }
  *out = written;
  *used = in;
  if (d->step == SimpleHTTPChunked_Step_Done) return SimpleHTTPChunked_Done;
  if (d->step == SimpleHTTPChunked_Step_Broken) return SimpleHTTPChunked_Broken;
  return SimpleHTTPChunked_More;
}

// --- printing URLs --------------------------------------------------------------------

namespace {

// The URL with its password and query values masked.
std::string MaskSecrets(std::string text) {
  // The password of "scheme://user:password@host".
  if (size_t scheme = text.find("://"); scheme != std::string::npos) {
    const size_t start = scheme + 3;
    const size_t hostEnd = text.find_first_of("/?#", start);
    const size_t at = text.rfind('@', hostEnd == std::string::npos ? std::string::npos : hostEnd - 1);
    if (at != std::string::npos && at >= start) {
      const size_t colon = text.find(':', start);
      if (colon != std::string::npos && colon < at) text.replace(colon + 1, at - colon - 1, "******");
    }
  }
  // Every query value (keys and tokens travel there).
  const size_t question = text.find('?');
  if (question == std::string::npos) return text;
  const size_t hash = text.find('#', question);
  std::string query = text.substr(question + 1, hash == std::string::npos ? std::string::npos : hash - question - 1);
  std::string masked;
  size_t pos = 0;
  while (pos <= query.size()) {
    size_t amp = query.find('&', pos);
    if (amp == std::string::npos) amp = query.size();
    const std::string_view pair(query.data() + pos, amp - pos);
    const size_t eq = pair.find('=');
    if (pos > 0) masked += '&';
    if (eq != std::string_view::npos)
      masked.append(pair.substr(0, eq + 1)).append("******");
    else if (!pair.empty())
      masked += "******";
    pos = amp + 1;
  }
  return text.substr(0, question + 1) + masked + (hash == std::string::npos ? "" : text.substr(hash));
}

}  // namespace

std::string SimpleHTTPClient_LogSafeURL(const char* url) {
  if (url == nullptr) return "(null)";
  std::string text = MaskSecrets(url);
  for (char& c : text) {
    const unsigned char u = static_cast<unsigned char>(c);
    if (u < ' ' || u == 0x7F) c = '?';
  }
  return text;
}

#include "core/foundation/JSON.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "core/foundation/File.h"
#include "core/foundation/JSONNumber.h"
#include "core/foundation/Log.h"
#include "core/foundation/Saturate.h"

void JanssonFree::operator()(char* text) const {
  json_malloc_t malloc_fn = nullptr;
  json_free_t free_fn = nullptr;
  json_get_alloc_funcs(&malloc_fn, &free_fn);
  (free_fn ? free_fn : free)(text);
}

// --- path lookup and readers with defaults ---------------------------------

json_t* JSON_getObject(const json_t* value, const char* path) {
  if (value == nullptr || path == nullptr) return nullptr;
  const json_t* current = value;
  std::string_view rest(path);
  for (;;) {
    if (!rest.empty() && rest.front() == '/') rest.remove_prefix(1);
    const size_t slash = rest.find('/');
    const std::string_view name = rest.substr(0, slash);
    if (name.empty() || name.size() > JSON_PathComponentMax) return nullptr;
    // json_object_getn is none for a current value that is not an object.
    json_t* next = json_object_getn(current, name.data(), name.size());
    if (slash == std::string_view::npos || next == nullptr) return next;
    current = next;
    rest.remove_prefix(slash + 1);
  }
}

const char* JSON_getString(const json_t* value, const char* path, const char* def) {
  const json_t* at = JSON_getObject(value, path);
  return json_is_string(at) ? json_string_value(at) : def;
}

int32_t JSON_getInt(const json_t* value, const char* path, int32_t def) {
  const json_t* at = JSON_getObject(value, path);
  if (at == nullptr) return def;
  switch (json_typeof(at)) {
    case JSON_INTEGER: return JSONNumber_LowBits<int32_t>(json_integer_value(at));
    case JSON_REAL: return Saturate_ToInt32(json_real_value(at));
    case JSON_STRING: return JSONNumber_LowBits<int32_t>(JSONNumber_Strtol(json_string_value(at), nullptr));
    default: return def;
  }
}

double JSON_getDouble(const json_t* value, const char* path, double def) {
  const json_t* at = JSON_getObject(value, path);
  if (at == nullptr) return def;
  switch (json_typeof(at)) {
    case JSON_INTEGER: return static_cast<double>(json_integer_value(at));
    case JSON_REAL: return json_real_value(at);
    case JSON_STRING: return JSONNumber_Strtod(json_string_value(at), nullptr);
    default: return def;
  }
}

// --- readers with result codes ---------------------------------------------

namespace {

// Hands read the value a reader looks at: the member name of object, or (for
// the readers that allow it, self_code != 0) object itself when name is none.
// Without a value: self_code when reading object itself, else JSON_Read_NoMember.
template <typename Read>
int ReadTarget(const json_t* object, const char* name, int self_code, Read read) {
  if (name == nullptr && self_code != 0) return object ? read(object) : self_code;
  const json_t* member = json_is_object(object) && name != nullptr ? json_object_get(object, name) : nullptr;
  return member ? read(member) : JSON_Read_NoMember;
}

}  // namespace

int jansson_extend_getIntValueByName(const json_t* object, const char* name, int32_t* out) {
  return ReadTarget(object, name, 0, [&](const json_t* v) -> int {
    if (json_is_integer(v)) {
      *out = JSONNumber_LowBits<int32_t>(json_integer_value(v));
    } else if (json_is_real(v)) {
      *out = Saturate_ToInt32(json_real_value(v));
    } else {
      return JSON_Read_WrongType;
    }
    return JSON_Read_OK;
  });
}

int jansson_extend_getDblValueByName(const json_t* object, const char* name, double* out) {
  return ReadTarget(object, name, JSON_Read_WrongType, [&](const json_t* v) -> int {
    if (json_is_number(v)) {
      *out = json_number_value(v);
      return JSON_Read_OK;
    }
    if (!json_is_string(v)) return JSON_Read_WrongType;
    return JSONNumber_ReadWhole(json_string_value(v), json_string_length(v), JSONNumber_Strtod, out)
               ? JSON_Read_OK
               : JSON_Read_NotWhole;
  });
}

int jansson_extend_getBoolValueByName(const json_t* object, const char* name, bool* out) {
  return ReadTarget(object, name, JSON_Read_WrongType, [&](const json_t* v) -> int {
    if (json_is_boolean(v)) {
      *out = json_is_true(v);
    } else if (json_is_number(v)) {
      *out = json_number_value(v) > 0;
    } else {
      return JSON_Read_WrongType;
    }
    return JSON_Read_OK;
  });
}

int jansson_extend_getStringValueByName(const json_t* object, const char* name, const char** out) {
  return ReadTarget(object, name, JSON_Read_NotString, [&](const json_t* v) -> int {
    if (!json_is_string(v)) return JSON_Read_NotString;
    *out = json_string_value(v);
    return JSON_Read_OK;
  });
}

const char* jansson_readString(const json_t* object, const char* name) {
  const char* text = js_getString(object, name);
  return text ? text : "";
}

const char* js_getString(const json_t* object, const char* name) {
  const char* text = nullptr;
  if (name == nullptr) return nullptr;  // a member is asked for, never the object itself
  return jansson_extend_getStringValueByName(object, name, &text) == 0 ? text : nullptr;
}

// --- files -----------------------------------------------------------------

namespace {

// The error record's source as jansson writes it for a file: the path, or its
// tail behind "..." when it is too long.
void SetErrorSource(json_error_t* error, const char* path) {
  const size_t length = strlen(path);
  if (length < JSON_ERROR_SOURCE_LENGTH) {
    memcpy(error->source, path, length + 1);
  } else {
    const size_t skip = length - JSON_ERROR_SOURCE_LENGTH + 4;
    memcpy(error->source, "...", 3);
    memcpy(error->source + 3, path + skip, length - skip + 1);
  }
}

// Fills the error record as jansson does for a file it cannot read: no line
// or column, the path as source, the text cut to the record's room (a long
// path is cut, as jansson cuts it) and the code in the text's last byte.
__attribute__((format(printf, 4, 5))) void SetFileError(json_error_t* error, const char* path,
                                                        enum json_error_code code, const char* format, ...) {
  if (error == nullptr) return;
  memset(error, 0, sizeof *error);
  error->line = -1;
  error->column = -1;
  error->position = 0;
  SetErrorSource(error, path);
  va_list args;
  va_start(args, format);
  vsnprintf(error->text, JSON_ERROR_TEXT_LENGTH - 1, format, args);
  va_end(args);
  error->text[JSON_ERROR_TEXT_LENGTH - 1] = static_cast<char>(code);
}

// The error record jansson fills when it cannot open a file.
void SetOpenError(json_error_t* error, const char* path, int err) {
  SetFileError(error, path, json_error_cannot_open_file, "unable to open %s: %s", path, strerror(err));
}

}  // namespace

namespace {

// Owns a file descriptor.
struct FileDescriptor {
  int fd;
  ~FileDescriptor() {
    if (fd >= 0) close(fd);
  }
};

// Refuses what stands at the path with jansson's cannot-open record and a log
// line; the file itself is left as it is.
__attribute__((format(printf, 3, 4))) void Refuse(json_error_t* error, const char* path, const char* format, ...) {
  char reason[96];
  va_list args;
  va_start(args, format);
  vsnprintf(reason, sizeof reason, format, args);
  va_end(args);
  wrintf("jansson_load_file: %s refused: %s\r\n", path, reason);
  SetFileError(error, path, json_error_cannot_open_file, "unable to open %s: %s", path, reason);
}

// The whole content of a regular file of at most JSON_FileMax bytes into text.
// Opened without blocking, so that a FIFO or a device in the file's place
// cannot hold the program; the cap is checked while reading too, since a
// file may grow or report no size. False after filling the error record.
bool ReadWhole(const char* path, std::string* text, json_error_t* error) {
  const FileDescriptor file{open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC)};
  const int fd = file.fd;
  if (fd < 0) {
    SetOpenError(error, path, errno);
    return false;
  }
  struct stat st {};
  if (fstat(fd, &st) != 0) {
    SetOpenError(error, path, errno);
    return false;
  }
  if (!S_ISREG(st.st_mode)) {
    Refuse(error, path, "not a regular file");
    return false;
  }
  auto tooLarge = [&] {
    Refuse(error, path, "larger than %u bytes", JSON_FileMax);
    return false;
  };
  if (static_cast<uint64_t>(st.st_size) > JSON_FileMax) return tooLarge();
  text->reserve(static_cast<size_t>(st.st_size));
  char chunk[65536];
  for (;;) {
    const ssize_t n = read(fd, chunk, sizeof chunk);
    if (n == 0) return true;
    if (n < 0) {
      if (errno == EINTR) continue;
      SetOpenError(error, path, errno);
      return false;
    }
    if (text->size() + static_cast<size_t>(n) > JSON_FileMax) return tooLarge();
    text->append(chunk, static_cast<size_t>(n));
  }
}

}  // namespace

// The file is read whole and parsed from memory: jansson's own file reader
// takes one getc per character, which costs more than the parse itself on
// large application documents.
json_t* jansson_load_file(const char* path, json_error_t* error) {
  printf("Loading JSON file: %s\n", path ? path : "");
  if (Folder_SetBuffer(path) != 0) {
    SetOpenError(error, path ? path : "", path ? ENAMETOOLONG : EINVAL);
    return nullptr;
  }
  const std::string name(g_FolderBuffer);
  std::string text;
  if (!ReadWhole(name.c_str(), &text, error)) return nullptr;
  json_t* value = json_loadb(text.data(), text.size(), 0, error);
  if (value == nullptr && error != nullptr) SetErrorSource(error, name.c_str());
  return value;
}

int jansson_dump_file(const json_t* value, const char* path, size_t flags) {
  // Checked first so that a refused path costs no dump; File_SaveAll sets the buffer again.
  if (Folder_SetBuffer(path) != 0) return JSON_Dump_Failed;
  JanssonText text(json_dumps(value, flags));
  if (!text) return JSON_Dump_Failed;
  switch (File_SaveAll(path, text.get(), strlen(text.get()))) {
    case File_Save_OK: return JSON_Dump_OK;
    case File_Save_RenameFailed: return JSON_Dump_RenameFailed;
    default: return JSON_Dump_Failed;
  }
}

// --- allocator -------------------------------------------------------------

void* Jansson_config_malloc(size_t size) { return malloc(size); }

void Jansson_config_free(void* block) { free(block); }

/*
 * Runs a logic application inside one block of another, and lets the parent wire straight into it.
 * Nothing is built at initialisation: the first enabled Work pass opens the nested application
 * from the block's "pageData", and later passes only run it. Pin lookups return addresses inside
 * the nested IO-point records, so values cross the page border without copying, and those
 * addresses last only as long as the nested application. Opening is therefore followed by
 * reconnecting the parent, and closing by cutting the parent's inputs loose.
 */
#include "logic/blocks/Logics_InlinePage.h"

#include <jansson.h>

#include <cmath>
#include <cstddef>
#include <cstdio>
#include <cstring>

#include "core/foundation/ComID.h"
#include "core/foundation/Log.h"
#include "logic/LogicsApp.h"
#include "logic/blocks/Logics_IOPoints.h"

namespace {

// The blocks of a nested document: "file"/"block" when it has a "file", else "block".
json_t* BlockList(json_t* document) {
  // A "file" that is present but is no object gives null here rather than falling back to the
  // outer "block"; jansson reads a null array as having size 0, so the loop in RenewUuids then
  // does nothing.
  json_t* file = json_object_get(document, "file");
  return json_object_get(file != nullptr ? file : document, "block");
}

// New uuids for every block of a page document and of the pages inside it,
// down to the nesting cap (deeper pages are never built).
void RenewUuids(json_t* document, int depth) {
  // The list is borrowed and changed in place, so the new uuids are already in the block's own
  // "pageData" when Open builds from it.
  json_t* list = BlockList(document);
  for (size_t i = 0; i < json_array_size(list); ++i) {
    json_t* object = json_array_get(list, i);
    if (!json_is_object(object)) continue;
    wUUID u;
    uuid_Generate(&u);
    json_object_set_new(object, "uuid", json_string(u.text));
    json_t* page = Logics_InlinePage_Document(object);
    // The depth counts the application this document would become. A page in a top-level
    // application starts at 1, and the recursion stops after renewing depth 8, the deepest level
    // Open builds.
    if (page != nullptr && depth < Logics_InlinePage_MaxDepth) {
      RenewUuids(page, depth + 1);
    }
  }
}

// The nested block of that type and name (family data), or none.
void* Nested(const Logics_InlinePage* page, uint32_t type, const char* name) {
  // The result is untyped: the caller must cast it to the record that belongs to the type number
  // it asked for. The nested application must exist, which both pin lookups check first.
  return LogicsApp_GetBlockByTypeAndName(&page->app->blocks, type, name);
}

// The null pointer is what marks the page as closed: pin lookups for nested names return 0 from
// then on, and the next enabled pass goes through Open again.
void Close(Logics_InlinePage* page) {
  LogicsApp_Dispose(page->app);
  page->app = nullptr;
  // The parent's inputs on the page's outputs pointed into the blocks just freed.
  if (page->block->app != nullptr) LogicsApp_DisconnectSource(page->block->app, page->block);
}

// Builds the nested application: true when it runs now.
bool Open(Logics_InlinePage* page) {
  LogicsBlock* block = page->block;
  printf(">");
  json_t* pageData = json_object_get(block->object, "pageData");
  // This failure is not final. Work calls Open again on each enabled pass while there is no nested
  // application, so "PageError" is set anew every time.
  if (!json_is_object(pageData) || block->app == nullptr) {
    page->pageError = 1;
    return false;
  }
  // The depth tested is the parent's: a parent at depth 7 may still build a page at depth 8, while
  // a parent at depth 8 is refused.
  if (Logics_InlinePage_Depth(block->app) >= Logics_InlinePage_MaxDepth) {
    // Open is retried every pass, so without this flag the refusal would fill the log.
    if (!page->depthLogged) {
      wrintf("InlinePage #%u of \"%s\": pages nested deeper than %d are not built", block->blockId,
             LogicsApp_GetFullName(block->app), Logics_InlinePage_MaxDepth);
    }
    page->depthLogged = 1;
    page->pageError = 1;
    return false;
  }
  // Starts as null because json_string_value turns null, or a value that is not a string, into a
  // null name for the nested application.
  json_t* name = nullptr;
  LogicsBlock_GetConstant(block, "Name", &name);
  const int rc = LogicsApp_Initialize(block->app->engine, nullptr, pageData, block->settings, block->app,
                                      json_string_value(name), &page->app);
  printf(">>>>>>>>>>>>InlinePage > LogicsApp_Initialize: %i\r\n", rc);
  if (rc != 0) {
    printf("InlinePage > LogicsApp_Initialize: %i\r\n", rc);
    // Whatever the failed call left in the pointer is dropped, since Work, the pin lookups and
    // Dispose take a non-null pointer for a running application.
    page->app = nullptr;
    page->pageError = 1;
    return false;
  }
  // By now page->app is set, which the reconnection below depends on: it comes back through this
  // block's pin lookups, and they find nested pins only through that pointer.
  page->pageError = 0;
  // The parent's connections to the page's pins failed while there was no
  // nested application; they are made now.
  LogicsApp_ConnectBlocks(block->app);
  return true;
}

// The page's own pins; every other name is a nested IO-point block's.
constexpr LogicsPin k_OwnOutputs[] = {
    {.name = "PageEnabled", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_InlinePage, enabled)},
    {.name = "PageError", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_InlinePage, pageError)},
};
constexpr LogicsPin k_OwnInputs[] = {
    {.name = "PageEnable", .kind = LogicsPin_BOOL, .offset = offsetof(Logics_InlinePage, enable)},
};

bool IsBool(const char* kind) { return std::strcmp(kind, LogicsPin_BOOL) == 0; }
bool IsDec(const char* kind) { return std::strcmp(kind, LogicsPin_DEC) == 0; }
bool IsString(const char* kind) { return std::strcmp(kind, LogicsPin_STRING) == 0; }

}  // namespace

// A real type is cut toward zero, so 0.7 and -0.5 both count as type 0, while a string "0" does
// not. A null object gives null, because jansson's getters accept it.
json_t* Logics_InlinePage_Document(const json_t* object) {
  const json_t* type = json_object_get(object, "type");
  const bool page = json_is_integer(type) ? json_integer_value(type) == 0
                                          : json_is_real(type) && std::trunc(json_real_value(type)) == 0;
  json_t* data = json_object_get(object, "pageData");
  return page && json_is_object(data) ? data : nullptr;
}

// Counts the parents above the application by walking up the chain; null gives 0, like a top-level
// application.
int Logics_InlinePage_Depth(const LogicsApp* app) {
  int depth = 0;
  for (const LogicsApp* a = app != nullptr ? app->parent : nullptr; a != nullptr; a = a->parent) ++depth;
  return depth;
}

int Logics_InlinePage_Initialize(LogicsBlock* block) {
  Logics_InlinePage* page =
      LogicsBlock_NewFamily<Logics_InlinePage>(block, {.GetOutputPtr = Logics_InlinePage_GetOutputPtr,
                                                       .GetInputPtr = Logics_InlinePage_GetInputPtr,
                                                       .Work = Logics_InlinePage_Work,
                                                       .Dispose = Logics_InlinePage_Dispose});
  if (page == nullptr) return -1;
  // Set before the parameter is read, so that a block without "Enabled" starts enabled.
  page->enabled = 1;
  LogicsBlock_GetConstant_BOOL(block, "Enabled", &page->enabled);
  json_t* pageData = json_object_get(block->object, "pageData");
  // The renewal must happen before the first Work pass, because Open hands this same document to
  // the nested application. The + 1 is there because the document lies one level below the
  // application that holds this block.
  if (block->app != nullptr && block->app->templateImport && json_is_object(pageData)) {
    RenewUuids(pageData, Logics_InlinePage_Depth(block->app) + 1);
  }
  return 0;
}

int Logics_InlinePage_GetInputPtr(void* data, const char* kind, const char* pin, LogicsSlot** out) {
  auto* page = static_cast<Logics_InlinePage*>(data);
  if (kind == nullptr || pin == nullptr) return 0;
  printf("Logics_InlinePage_GetInputPtr(%p, %s, %s)\r\n", data, kind, pin);
  // The page's own pins are tried first, so a nested BOOL input block named "PageEnable" cannot be
  // reached from the parent.
  if (LogicsPin_GetInput(k_OwnInputs, data, kind, pin, out) == 1) return 1;
  // This is the normal state before the first enabled pass and while the page is disabled; the
  // parent's connection fails now and is made again by Open.
  if (page->app == nullptr) {
    printf("Logics_InlinePage_GetInputPtr: App is NULL\r");
    return 0;
  }
  // The slot handed out is the nested input block's own. Kind and type number are chosen together,
  // so a DEC pin never finds a BooleanInput of the same name.
  LogicsSlot* slot = nullptr;
  if (IsBool(kind)) {
    printf("Searching for BooleanInput %s\r\n", pin);
    if (auto* r = static_cast<Logics_BooleanInput*>(Nested(page, Logics_IOType_BooleanInput, pin))) slot = &r->input;
  } else if (IsDec(kind)) {
    if (auto* r = static_cast<Logics_DecimalInput*>(Nested(page, Logics_IOType_DecimalInput, pin))) slot = &r->input;
  } else if (IsString(kind)) {
    if (auto* r = static_cast<Logics_StringInput*>(Nested(page, Logics_IOType_StringInput, pin))) slot = &r->input;
  }
  if (slot == nullptr) return 0;
  *out = slot;
  return 1;
}

int Logics_InlinePage_GetOutputPtr(void* data, const char* kind, const char* pin, void** out) {
  auto* page = static_cast<Logics_InlinePage*>(data);
  if (kind == nullptr || pin == nullptr) return 0;
  printf("Logics_InlinePage_GetOutputPtr(%p, %s, %s)\r\n", data, kind, pin);
  if (LogicsPin_GetOutput(k_OwnOutputs, data, kind, pin, out) == 1) return 1;
  if (page->app == nullptr) return 0;
  // The address found points at the value inside the nested output block, and the parent reads it
  // there directly. It dangles once the nested application is disposed, which is why Close
  // disconnects the parent's inputs.
  void* value = nullptr;
  if (IsBool(kind)) {
    if (auto* r = static_cast<Logics_BooleanOutput*>(Nested(page, Logics_IOType_BooleanOutput, pin))) value = &r->value;
  } else if (IsDec(kind)) {
    if (auto* r = static_cast<Logics_DecimalOutput*>(Nested(page, Logics_IOType_DecimalOutput, pin))) value = &r->value;
  } else if (IsString(kind)) {
    if (auto* r = static_cast<Logics_StringOutput*>(Nested(page, Logics_IOType_StringOutput, pin))) value = &r->value;
  }
  if (value == nullptr) return 0;
  *out = value;
  return 1;
}

void Logics_InlinePage_Work(void* data, int32_t pulse, double now) {
  auto* page = static_cast<Logics_InlinePage*>(data);
  // An unconnected input leaves the last state in place, be it the parameter or the value last
  // received.
  if (LogicsSlot_Connected(page->enable)) page->enabled = LogicsSlot_Bool(page->enable);
  // Disabling throws the running application away rather than pausing it; enabling again builds a
  // new one from "pageData".
  if (!page->enabled) {
    if (page->app != nullptr) Close(page);
    return;
  }
  // A page that opens successfully also runs in the same pass, with its pins already connected.
  if (page->app == nullptr && !Open(page)) return;
  LogicsApp_Work(page->app, pulse, now);
}

// The nested application goes first because the record holds the pointer to it.
void Logics_InlinePage_Dispose(void* data) {
  auto* page = static_cast<Logics_InlinePage*>(data);
  // The whole parent goes with it (its unload), so no parent input is emptied here.
  LogicsApp_Dispose(page->app);
  LogicsBlock_DeleteFamily(page);
}

// Leak reports that belong to the system libraries rather than to this code, read by
// LeakSanitizer at start-up (the hook is a no-op in builds without it).
//
// GIO 2.74 loses 8 bytes in every asynchronous GInitable construction, and libsecret builds its
// service and each item it finds that way (the objects themselves are released). GLib is built
// without frame pointers, so the report's stack ends at g_malloc0 and cannot be matched more
// narrowly. Little is lost: GLib's own objects come from its slice allocator, which
// LeakSanitizer does not see anyway.
//
// In the real program, fontconfig's pattern cache and JavaScriptCore's allocations made for the
// page are still held at exit, when LeakSanitizer looks; they are the libraries' own, matched by
// their module.
extern "C" const char* __lsan_default_suppressions() {
  return "leak:g_malloc0\n"
         "leak:libfontconfig.so\n"
         "leak:libjavascriptcoregtk-4.1.so\n";
}

#pragma once
// libcurl's process-wide set-up with allocation functions that wipe every block before it is
// freed: its buffers hold the bearer header, request bodies and replies.

#include <curl/curl.h>

namespace velmor {

// curl_global_init with the wiping allocation functions; called once per process.
CURLcode curl_global_init_wiping(long flags);

}  // namespace velmor

#pragma once
// The process-wide libcurl initialisation, shared by every service that uses libcurl. The first
// reference initialises the library and the last one cleans it up; both steps run under one
// process-wide mutex because curl_global_init and curl_global_cleanup are not thread-safe.
// Never call these with a service mutex held.
namespace QELMP::Server {

// Takes one reference; false (and nothing changed) when the library could not be initialised.
bool acquire_curl_global_reference();
// Gives back a reference taken by a successful acquire.
void release_curl_global_reference();

}  // namespace QELMP::Server

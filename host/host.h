#pragma once

#include "host/application.h"
#include "host/http.h"
#include "host/main_queue.h"
#include "host/process.h"
#include "host/system.h"
#include "host/url.h"

namespace pellix::host {

// Everything the core reaches of the platform. Each member outlives the delegate.
struct Host {
  Application& application;
  MainQueue& mainQueue;
  Bundle& bundle;
  FileSystem& files;
  ProcessSystem& processes;
  HttpClient& http;
  JsonEncoder& json;
  Console& console;
  ErrorLog& errors;
};

}  // namespace pellix::host

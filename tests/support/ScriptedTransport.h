#pragma once

#include <utility>
#include <vector>

#include "platform/HttpTransport.h"

// An HTTP transport that answers every request with one prepared response and keeps the
// requests it was given.
class ScriptedTransport : public IHttpTransport {
  public:
    explicit ScriptedTransport(HttpResponse response) : response_(std::move(response)) {}
    HttpResponse Post(const HttpRequest& request) override {
        requests.push_back(request);
        return response_;
    }
    std::vector<HttpRequest> requests;

  private:
    HttpResponse response_;
};

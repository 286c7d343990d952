/*
 * Runs a body on a new thread with a given name and stack size, and blocks until the body
 * finishes. It returns the OS error if the attributes or the thread cannot be created.
 */
#include <pthread.h>

#include <cstring>

#include "app/shell/app.h"
#include "base/os_error.h"
#include "base/thread_name.h"

namespace tw::shell {

namespace {

struct ThreadStart {
  std::string name;
  std::function<void()> body;
};

void* thread_main(void* raw) {
  auto* start = static_cast<ThreadStart*>(raw);
  set_current_thread_name(start->name);
  start->body();
  return nullptr;
}

}  // namespace

Status run_on_thread_with_stack(std::string_view name, std::size_t stack_size,
                                std::function<void()> body) {
  pthread_attr_t attributes;
  if (const int rc = pthread_attr_init(&attributes); rc != 0) {
    return os_error(rc);
  }
  // start lives on this frame; the join below keeps it alive for the thread's whole run.
  ThreadStart start{std::string(name), std::move(body)};
  pthread_t thread;
  int rc = pthread_attr_setstacksize(&attributes, stack_size);
  if (rc == 0) rc = pthread_create(&thread, &attributes, thread_main, &start);
  pthread_attr_destroy(&attributes);
  if (rc != 0) return os_error(rc);
  pthread_join(thread, nullptr);
  return {};
}

}  // namespace tw::shell

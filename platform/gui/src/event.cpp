// Events: one queue, one delivery thread, in the order posted.
#include "mmsevent.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "core.h"

namespace {

// Queues posted events and delivers them one at a time on a single thread. send() puts a copy on
// the queue, and deliver_loop() takes the oldest, then emits it to the registered signups whose
// headings are a prefix of its own. The bus lock guards the queue, the signup list and the flags
// and is released while handlers run, so a handler may post. The event mutex is held during
// delivery; code that needs both takes it before the bus lock.
struct Bus {
  std::mutex m;
  std::condition_variable cv;
  std::condition_variable idle_cv;
  std::deque<MMSEvent> queue;
  std::vector<MMSEventSignup*> signups;
  bool running = false;
  bool delivering = false;
  std::thread th;
};

// Never destroyed, so signups that die during static destruction still find a valid bus to leave.
Bus& bus() {
  static Bus* b = new Bus;
  return *b;
}

// A signup without headings matches nothing, while an empty heading given to add() matches every
// event.
bool matches(const MMSEventSignup* s, const std::string& heading) {
  for (const auto& h : s->getHeadings())
    if (heading.compare(0, h.size(), h) == 0) return true;
  return false;
}

void deliver_loop() {
  Bus& b = bus();
  std::unique_lock<std::mutex> lk(b.m);
  for (;;) {
    b.cv.wait(lk, [&] { return !b.running || !b.queue.empty(); });
    if (!b.running) break;
    MMSEvent ev = std::move(b.queue.front());
    b.queue.pop_front();
    b.delivering = true;
    // A copy, because handlers may add or remove signups while the loop walks it. A signup added
    // during delivery first sees the next event.
    std::vector<MMSEventSignup*> targets = b.signups;
    lk.unlock();
    {
      // Held while handlers run: a signup is removed only between them.
      std::lock_guard<std::recursive_mutex> dl(gui::event_mutex());
      for (MMSEventSignup* s : targets) {
        std::shared_ptr<MMSEventSignup::Signals> sig;
        {
          std::lock_guard<std::mutex> g(b.m);
          // An earlier handler may have deleted this signup, so the pointer is looked up before it
          // is used.
          if (std::find(b.signups.begin(), b.signups.end(), s) == b.signups.end()) continue;
          if (!matches(s, ev.getHeading())) continue;
          // The shared pointer keeps the signal alive when a handler deletes its own signup during
          // emit.
          sig = s->signals();
        }
        sig->subscription.emit(&ev);
      }
    }
    lk.lock();
    b.delivering = false;
    b.idle_cv.notify_all();
  }
}

}  // namespace

MMSEvent::MMSEvent(const std::string& heading) : heading_(heading) {}

void MMSEvent::setData(const std::string& key, const std::string& value) { data_[key] = value; }

std::string MMSEvent::getData(const std::string& key) const {
  auto it = data_.find(key);
  return it == data_.end() ? std::string() : it->second;
}

bool MMSEvent::hasData(const std::string& key) const { return data_.count(key) != 0; }

bool MMSEvent::send() {
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  if (!b.running) return false;
  b.queue.push_back(*this);
  b.cv.notify_one();
  return true;
}

MMSEventSignup::MMSEventSignup(const std::string& heading) {
  if (!heading.empty()) headings_.push_back(heading);
}

// Waits for a delivery running on another thread to finish. The event mutex is recursive, so a
// handler can delete a signup without blocking itself.
MMSEventSignup::~MMSEventSignup() {
  std::lock_guard<std::recursive_mutex> dl(gui::event_mutex());
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  b.signups.erase(std::remove(b.signups.begin(), b.signups.end(), this), b.signups.end());
}

void MMSEventSignup::add(const std::string& heading) {
  std::lock_guard<std::mutex> lk(bus().m);
  headings_.push_back(heading);
}

// Read under the bus lock by the event thread.
std::vector<std::string> MMSEventSignup::getHeadings() const { return headings_; }

void MMSEventSignup::executeSubscription() {
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  if (registered_) return;
  registered_ = true;
  b.signups.push_back(this);
}

namespace gui {

bool events_start() {
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  if (b.running) return true;
  b.running = true;
  b.th = std::thread(deliver_loop);
  return true;
}

// Drops the events still queued, but the one being delivered finishes before the join returns. It
// must not be called from a handler, which would join its own thread, nor with the event mutex
// held, which delivery may be waiting for.
void events_stop() {
  Bus& b = bus();
  {
    std::lock_guard<std::mutex> lk(b.m);
    if (!b.running) return;
    b.running = false;
    b.queue.clear();
    b.cv.notify_all();
  }
  if (b.th.joinable()) b.th.join();
}

bool events_idle() {
  Bus& b = bus();
  std::lock_guard<std::mutex> lk(b.m);
  return b.queue.empty() && !b.delivering;
}

}  // namespace gui

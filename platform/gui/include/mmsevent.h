// Events: a heading with string key/value data, posted from any thread
// without blocking, delivered in the order posted, one at a time, on the
// layer's event thread to every signup whose heading prefix matches.
#pragma once

#include <sigc++/sigc++.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

class MMSEvent {
 public:
  explicit MMSEvent(const std::string& heading = "");
  void setHeading(const std::string& heading) { heading_ = heading; }
  std::string getHeading() const { return heading_; }
  void setData(const std::string& key, const std::string& value);
  // "" when the key is not set.
  std::string getData(const std::string& key) const;
  bool hasData(const std::string& key) const;
  // Queues a copy of the event; returns at once. False when the layer is not
  // initialised (the event is dropped).
  bool send();

 private:
  std::string heading_;
  std::map<std::string, std::string> data_;
};

class MMSEventSignup {
 public:
  struct Signals {
    sigc::signal<void, MMSEvent*> subscription;
  };

 private:
  std::shared_ptr<Signals> sig_ = std::make_shared<Signals>();

 public:
  // heading: the prefix of the headings to take ("VONKINPUTEVENT" takes
  // "VONKINPUTEVENT.TIMEOUT").
  explicit MMSEventSignup(const std::string& heading = "");
  // Unregisters; waits while the event thread is in this signup's handler
  // (not when called from that handler).
  ~MMSEventSignup();
  MMSEventSignup(const MMSEventSignup&) = delete;
  MMSEventSignup& operator=(const MMSEventSignup&) = delete;

  void add(const std::string& heading);
  std::vector<std::string> getHeadings() const;
  // Registers the signup with the layer; events posted afterwards reach it.
  void executeSubscription();

  // It outlives the signup while it is being emitted.
  sigc::signal<void, MMSEvent*>& onSubscription = sig_->subscription;
  std::shared_ptr<Signals> signals() const { return sig_; }

 private:
  std::vector<std::string> headings_;
  bool registered_ = false;
};

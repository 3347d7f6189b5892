// Control-queue costs: one send plus its typed receive, with other
// mailboxes' records waiting in front, and a full drain of one mailbox.
#include <benchmark/benchmark.h>

#include "board/testing.h"
#include "common/msgq.h"

namespace {

using namespace dashcam;

// Send + typed receive of one record; `state.range(0)` records of another
// mailbox wait in the queue, which the kernel walks past on every receive.
void BM_SendRecv(benchmark::State& state) {
  board::testing::TempBoard b;
  int q = msgq_open(MSGQ_CONTROL_KEY);
  if (!b.ok() || q < 0) {
    state.SkipWithError("no queue");
    return;
  }
  ControlMessage other{};
  other.mailbox = MBOX_EVENT;
  for (int64_t i = 0; i < state.range(0); ++i) msgq_send(q, other);
  ControlMessage m{}, r{};
  m.mailbox = MBOX_UI;
  m.code = MSG_UI_REC_READY;
  for (auto _ : state) {
    if (msgq_send(q, m) != 0 || msgq_recv(q, MBOX_UI, &r, true) != RecvResult::Ok) {
      state.SkipWithError("queue failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SendRecv)->Arg(0)->Arg(100);

}  // namespace

BENCHMARK_MAIN();

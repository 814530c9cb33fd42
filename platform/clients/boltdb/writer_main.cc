// The writer that the kill test kills: applies the steps of workload.h from a given one on,
// each its own write of the store, and prints each step's number once the store has returned.
//
//	platform_clients_boltdb_writer FILE FIRST-STEP
#include <cstdio>
#include <cstdlib>

#include "platform/clients/boltdb/store.h"
#include "platform/clients/boltdb/workload.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s FILE FIRST-STEP\n", argv[0]);
    return 2;
  }
  auto store = clients::boltdb::New({argv[1]}, clients::kv::Config{.Bucket = "korvane"});
  if (!store) {
    std::fprintf(stderr, "%s\n", store.error().Message().c_str());
    return 1;
  }
  for (uint64_t i = std::strtoull(argv[2], nullptr, 10);; i++) {
    auto step = clients::boltdb::workload::At(i);
    base::Status st = base::Ok();
    switch (step.kind) {
      case clients::boltdb::workload::Step::kPut:
        st = (*store)->Put(step.key, step.value);
        break;
      case clients::boltdb::workload::Step::kDelete:
        st = (*store)->Delete(step.key);
        break;
      case clients::boltdb::workload::Step::kDeleteTree:
        st = (*store)->DeleteTree(step.key);
        break;
    }
    if (!st) {
      std::fprintf(stderr, "step %llu: %s\n", static_cast<unsigned long long>(i),
                   st.error().Message().c_str());
      return 1;
    }
    std::printf("%llu\n", static_cast<unsigned long long>(i));
    std::fflush(stdout);
  }
}

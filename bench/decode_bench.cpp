// The LZW decoder alone, without the host library or a process start: a .Z
// file held in memory is opened by the filter's own open and then read to
// its end through read_comp (the extraction path, bytes copied out) or
// skip_comp (the listing path, bytes passed over).
//
//   taz_decode_bench [benchmark flags] FILE.Z...
//
// Each file gives two benchmarks, Read/NAME and Skip/NAME; bytes_per_second
// counts decoded bytes.
#include <benchmark/benchmark.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <string>
#include <vector>

#include "archive_stream.h"
#include "byte_source.h"
#include "host_interface.h"
#include "memory_file.h"
#include "taz_proc.h"

// The filter imports these two from its host. No option is set, and the open
// of a .Z never bails out when the no-decompress option is clear.
extern "C" int32_t UTGetGlobalOption(uint32_t, uint32_t*, uint32_t*) { return -1; }
extern "C" void UTBailOut(uint32_t code) {
  fprintf(stderr, "taz_decode_bench: the filter bailed out (%u)\n", code);
  abort();
}

namespace {

std::vector<uint8_t> ReadWholeFile(const char* path) {
  std::vector<uint8_t> bytes;
  FILE* file = fopen(path, "rb");
  if (file == nullptr) return bytes;
  uint8_t chunk[1 << 16];
  size_t n;
  while ((n = fread(chunk, 1, sizeof chunk, file)) > 0) bytes.insert(bytes.end(), chunk, chunk + n);
  fclose(file);
  return bytes;
}

// Decodes the whole file once; returns the decoded byte count, or -1 when the
// filter refuses the file or reports damage.
int64_t DecodeOnce(const std::vector<uint8_t>& bytes, bool copy_out) {
  taz::test::MemoryFile file(bytes.data(), bytes.size());
  taz::TazProc* proc = static_cast<taz::TazProc*>(calloc(1, sizeof(taz::TazProc)));
  FilterInfo info;
  memset(&info, 0, sizeof info);
  int64_t total = -1;
  if (taz::StreamOpen(&file.io, VW_TYPE_UNIX_COMPRESS, "bench.Z", &info, proc) == VW_OPEN_OK) {
    // The open leaves the buffers unlocked; read from the data's start.
    taz::LockBuffers(proc);
    total = 0;
    if (taz::read_comp_init(proc->RestartPos, 0, taz::kReadBufferSize, proc) == 0) {
      while (proc->EndOfInput == 0 && proc->ErrorFlag == 0) {
        total += copy_out ? taz::read_comp(taz::kReadBufferSize, proc)
                          : taz::skip_comp(taz::kReadBufferSize, proc);
      }
    }
    if (proc->ErrorFlag != 0) total = -1;
    taz::UnLockBuffers(proc);
    taz::StreamClose(proc);
  }
  free(proc);
  return total;
}

void BM_Decode(benchmark::State& state, const std::vector<uint8_t>* bytes, bool copy_out) {
  int64_t decoded = 0;
  for (auto _ : state) {
    decoded = DecodeOnce(*bytes, copy_out);
    if (decoded < 0) {
      state.SkipWithError("the filter refused the file or found it damaged");
      return;
    }
    benchmark::DoNotOptimize(decoded);
  }
  state.SetBytesProcessed(decoded * static_cast<int64_t>(state.iterations()));
  state.counters["ratio"] = static_cast<double>(decoded) / static_cast<double>(bytes->size());
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (argc < 2) {
    fprintf(stderr, "usage: %s [benchmark flags] FILE.Z...\n", argv[0]);
    return 2;
  }
  // Kept for the whole run: the benchmarks point into it.
  static std::vector<std::vector<uint8_t>> inputs(static_cast<size_t>(argc - 1));
  for (int i = 1; i < argc; ++i) {
    inputs[i - 1] = ReadWholeFile(argv[i]);
    if (inputs[i - 1].empty()) {
      fprintf(stderr, "%s: cannot read it, or it is empty\n", argv[i]);
      return 1;
    }
    std::string name = argv[i];
    name = name.substr(name.find_last_of('/') + 1);
    benchmark::RegisterBenchmark(("Read/" + name).c_str(), BM_Decode, &inputs[i - 1], true)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark(("Skip/" + name).c_str(), BM_Decode, &inputs[i - 1], false)
        ->Unit(benchmark::kMillisecond);
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

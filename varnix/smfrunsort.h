// Runs of records merged into time order, in parallel: the tracks of a file,
// each already in time order, become one sequence ordered by tick, ties in
// track order and then in file order, as the merging reader delivers them.
// Used for the notes (varnix/smfnoteorder.h) and for any record with a
// keyof().
#ifndef VARNIX_SMFRUNSORT_H
#define VARNIX_SMFRUNSORT_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <system_error>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

namespace varnix {

// Putting records in time order when they come as runs, each already in
// time order (the tracks of a file, one after the other): by key, ties in
// run order and then in their order within the run, as the merging reader
// delivers them.  The key is a record's tick (`start` of a note, `tick` of an
// event).
//
// keyof(record) is found where the record's type is declared (the records
// of notes: below, in varnix/smfnoteorder.h).

// Sorts by key, keeping the order of records of one key.
template <class Record>
void sortbykey(Record* first, Record* last) {
  auto earlier = [](const Record& a, const Record& b) { return keyof(a) < keyof(b); };
  if (last - first > 16) {
    std::stable_sort(first, last, earlier);
    return;
  }
  for (Record* i = first + 1; i < last; ++i) {
    const Record moved = *i;
    Record* k = i;
    for (; k > first && earlier(moved, k[-1]); --k) *k = k[-1];
    *k = moved;
  }
}

// The same for records nearly in order, as long as fewer than `budget`
// moves do it; false (the records partly sorted) when they do not.
template <class Record>
bool insertbykey(Record* first, Record* last, uint64_t budget) {
  for (Record* i = first + 1; i < last; ++i) {
    if (keyof(*i) >= keyof(i[-1])) continue;
    const Record moved = *i;
    Record* k = i;
    for (; k > first && keyof(moved) < keyof(k[-1]); --k) *k = k[-1];
    *k = moved;
    const auto moves = static_cast<uint64_t>(i - k);
    if (moves >= budget) return false;
    budget -= moves;
  }
  return true;
}

// The runs that hold records: where each begins and ends in the input.
struct Runs {
  std::vector<std::size_t> first, last;
  std::vector<std::size_t> index;  // the run's place among all runs, empty ones included
  // Every run in time order: false when a track's tick count wrapped past
  // 2^32, and then the records are simply sorted.
  bool ordered = true;
};

inline Runs nonempty(const std::vector<std::size_t>& starts, std::size_t total, bool ordered) {
  Runs runs;
  runs.ordered = ordered;
  for (std::size_t run = 0; run < starts.size(); ++run) {
    const std::size_t end = run + 1 < starts.size() ? starts[run + 1] : total;
    if (starts[run] >= end) continue;
    runs.first.push_back(starts[run]);
    runs.last.push_back(end);
    runs.index.push_back(run);
  }
  return runs;
}

// Writes the record made of `record` of `run` at `at`: convert(at, record,
// run) where the conversion writes the fields itself (a record put together
// elsewhere and copied whole can stall on its own narrow stores), else
// convert(record, run) assigned.
template <class Out, class In, class Convert>
inline void putconverted(Out* at, const In& record, std::size_t run, Convert& convert) {
  if constexpr (std::is_invocable_v<Convert&, Out*, const In&, std::size_t>) {
    convert(at, record, run);
  } else {
    *at = convert(record, run);
  }
}

// One share of the work, for one thread: the records of a span of time.
struct Span {
  std::vector<std::size_t> next;  // per run: the first record not yet placed
  std::size_t out = 0;            // where the share's records go in the output
  uint64_t from = 0;              // its keys, or for a single run its records by index
  uint64_t to = 0;
};

// A record of the input with its run, as a slice holds it.
template <class In>
struct Tagged {
  In record;
  uint32_t run;
};
template <class In>
inline auto keyof(const Tagged<In>& tagged) {
  return keyof(tagged.record);
}

// Counts the records of each slice of time (`buckets` buckets of 2^shift
// ticks) by bucket, places them by bucket in a slice of its own, then sorts
// each bucket by key (stably: with the runs taken in order, ties keep run
// order and then their order).  The slice, small enough to stay in the
// cache, is then converted into the output in order, which the output's
// memory takes as a stream of whole lines, and goes to finish(first, last)
// while still in the cache.  Records converted straight to scattered
// places (or copied whole) stall on stores to lines not yet in the cache.
constexpr uint64_t kBuckets = 4096;  // per slice, at most
// Records a slice should hold at most, on average, to stay in the cache:
// dense ticks (many tracks, many events a tick) make slices of fewer
// buckets.
constexpr uint64_t kSliceRecords = 8192;
constexpr uint64_t kFewestBuckets = 64;

// The room sortslices() works in, kept by each thread from call to call:
// made afresh for every share of a merge of many shares, its pages cost
// more than the records it sorts.  One larger than this is given back.
constexpr std::size_t kKeptSliceBytes = std::size_t{1} << 20;
template <class In>
struct SliceRoom {
  std::vector<uint32_t> at;
  std::vector<std::size_t> upto;
  std::vector<Tagged<In>> slice;
};

template <class In, class Out, class Convert, class Finish>
void sortslices(const In* in, const Runs& runs, unsigned shift, uint64_t buckets, Span& span, Out* output,
                Convert convert, Finish& finish) {
  thread_local SliceRoom<In> room;  // no thread sorts two shares at once
  std::vector<uint32_t>& at = room.at;
  std::vector<std::size_t>& upto = room.upto;
  std::vector<Tagged<In>>& slice = room.slice;
  at.resize(buckets);
  upto.resize(runs.first.size());
  std::vector<std::size_t>& next = span.next;
  Out* out = output + span.out;
  const uint64_t width = buckets << shift;
  for (uint64_t base = span.from; base < span.to; base += width) {
    std::fill(at.begin(), at.end(), 0);
    const uint64_t limit = std::min(base + width, span.to);
    for (std::size_t run = 0; run < next.size(); ++run) {
      std::size_t i = next[run];
      for (; i < runs.last[run] && keyof(in[i]) < limit; ++i) ++at[(keyof(in[i]) - base) >> shift];
      upto[run] = i;
    }
    uint32_t sum = 0;
    for (uint32_t& count : at) sum += std::exchange(count, sum);
    if (slice.size() < sum) slice.resize(sum);
    Tagged<In>* const placed = slice.data();
    for (std::size_t run = 0; run < next.size(); ++run) {
      for (std::size_t i = next[run]; i < upto[run]; ++i) {
        Tagged<In>& to = placed[at[(keyof(in[i]) - base) >> shift]++];
        to.record = in[i];
        to.run = static_cast<uint32_t>(run);
      }
      next[run] = upto[run];
    }
    if (shift > 0 && !insertbykey(placed, placed + sum, 8 * uint64_t{sum})) {
      // Many records of one bucket out of order: bucket by bucket.
      uint32_t begin = 0;
      for (const uint32_t end : at) {  // each bucket's end, now
        if (end - begin > 1) sortbykey(placed + begin, placed + end);
        begin = end;
      }
    }
    for (uint32_t k = 0; k < sum; ++k) putconverted(out + k, placed[k].record, placed[k].run, convert);
    finish(out, out + sum);
    out += sum;
  }
  if (slice.capacity() * sizeof(Tagged<In>) > kKeptSliceBytes) std::vector<Tagged<In>>().swap(slice);
}

// Runs work(i) for every share i below `count`, each on a thread of its
// own and share 0 on this one; a thread that cannot be had leaves its share
// to this one.  sortruns() takes another such spreader (a pool of threads
// kept from call to call, say) in its place.
struct OwnThreads {
  void operator()(std::size_t count, const std::function<void(std::size_t)>& work) const {
    std::vector<std::thread> threads;
    std::vector<std::size_t> here{0};  // the shares this thread does itself
    for (std::size_t i = 1; i < count; ++i) {
      try {
        threads.emplace_back(work, i);
      } catch (const std::system_error&) {
        here.push_back(i);
      }
    }
    for (const std::size_t i : here) work(i);
    for (std::thread& thread : threads) thread.join();
  }
};

// Puts the `total` records of the runs of `in` in time order into `out`,
// converted by convert(record, run) (or written by convert(place, record,
// run)), sharing the work among one thread per finisher (spread by
// `spread`, as OwnThreads does): finishers[i](first, last) sees each
// stretch of share i once it is in order, stretch after stretch in time
// order.  Each share converts
// with a copy of `convert` of its own (which may keep state, a clock say):
// its records come to it in time order, but where the records are few or
// far apart, one share converts them run after run before sorting them.
template <class In, class Out, class Convert, class Finish, class Spread = OwnThreads>
void sortruns(const In* in, std::size_t total, const Runs& runs, Out* out, Convert convert,
              std::vector<Finish>& finishers, Spread spread = {}) {
  const std::size_t nruns = runs.first.size();
  if (nruns == 0) return;
  uint64_t first = UINT64_MAX, final = 0;
  for (std::size_t run = 0; run < nruns; ++run) {
    first = std::min<uint64_t>(first, keyof(in[runs.first[run]]));
    final = std::max<uint64_t>(final, keyof(in[runs.last[run] - 1]));
  }
  const std::size_t nshares = finishers.size();
  std::vector<Span> spans(nshares);
  // Counting by key in buckets of 2^shift ticks, with about as many buckets
  // as records.
  unsigned shift = 0;
  while (shift < 24 && ((final - first) >> shift) > 2 * uint64_t{total}) ++shift;
  uint64_t buckets = kBuckets;
  // Records per tick, on average.
  const double density = static_cast<double>(total) / static_cast<double>(final - first + 1);
  while (buckets > kFewestBuckets && static_cast<double>(buckets << shift) * density > kSliceRecords) buckets /= 2;
  const uint64_t width = buckets << shift;
  const uint64_t slices = ((final - first) >> shift) / buckets + 1;
  std::function<void(std::size_t)> work;
  if (nruns == 1 && runs.ordered) {
    // One run: in order already.
    for (std::size_t i = 0; i < nshares; ++i) {
      spans[i].from = total * i / nshares;
      spans[i].to = total * (i + 1) / nshares;
    }
    work = [&](std::size_t i) {
      const std::size_t from = runs.first[0] + spans[i].from, to = runs.first[0] + spans[i].to;
      Out* place = out + spans[i].from;
      Convert mine = convert;
      for (std::size_t k = from; k < to; ++k) putconverted(place + (k - from), in[k], 0, mine);
      finishers[i](place, place + (to - from));
    };
  } else if (runs.ordered && slices * (buckets + nruns) <= 16 * uint64_t{total}) {
    for (std::size_t i = 0; i < nshares; ++i) {
      Span& span = spans[i];
      span.from = first + slices * i / nshares * width;
      span.to = i + 1 == nshares ? final + 1 : first + slices * (i + 1) / nshares * width;
      span.next.resize(nruns);
      for (std::size_t run = 0; run < nruns; ++run) {
        span.next[run] = static_cast<std::size_t>(
            std::lower_bound(in + runs.first[run], in + runs.last[run], span.from,
                             [](const In& r, uint64_t tick) { return keyof(r) < tick; }) -
            in);
        span.out += span.next[run] - runs.first[run];
      }
    }
    work = [&](std::size_t i) { sortslices(in, runs, shift, buckets, spans[i], out, convert, finishers[i]); };
  } else {
    // Few records, or records far apart: run after run, then sorted by key.
    Out* place = out;
    for (std::size_t run = 0; run < nruns; ++run) {
      for (std::size_t k = runs.first[run]; k < runs.last[run]; ++k) putconverted(place++, in[k], run, convert);
    }
    sortbykey(out, place);
    finishers[0](out, place);
    return;
  }
  spread(nshares, work);
}

// Threads for putting `total` records in order: a large file's share among
// up to `most` (four unless asked).
inline std::size_t sharesfor(std::size_t total, std::size_t most = 4) {
  constexpr std::size_t kPerShare = std::size_t{1} << 18;
  const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
  return std::min({most, cores, total / kPerShare + 1});
}

}  // namespace varnix

#endif

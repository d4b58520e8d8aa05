/*
 * Runs one card's FP16 plan set on a worker thread with its own stream, then turns the counts into
 * metrics, evidence text and a status. The plans are built once and shared; each card's check
 * keeps pointers into them, so they have to outlive the checks. The worker started by start()
 * writes the tally, the failure and the elapsed time without a lock, and report() joins it through
 * stop() before reading them. Wrong words fail the card only if the host's recomputation holds;
 * the ladder then reruns the call on the reporting thread.
 */
#include "modules/compute/fp16_hot_check.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <map>
#include <system_error>

#include "core/check_environment.h"
#include "core/metric_ids.h"
#include "modules/check_toolkit.h"
#include "modules/compute/exact_kernel_passports.h"
#include "modules/compute/exact_operands.h"
#include "modules/compute/fp16_exact_kernels.h"
#include "modules/compute/fp16_kernel_passports.h"
#include "modules/gpu_owners.h"

namespace xk {
namespace {

constexpr const char* kHotCheckLabel = "exact FP16 check beside the heater: ";

// The separator goes in only between clauses, so evidence that starts empty does not begin with ";
// ".
void appendHotCheckClause(std::string& evidence, const std::string& clause) {
  if (!evidence.empty()) evidence += "; ";
  evidence += clause;
}

void setHotCheckCount(GpuModuleResult& r, uint16_t id, double v) { setMetric(r, id, Measurement(v)); }

}  // namespace

std::shared_ptr<Fp16HotPlans> makeFp16HotPlans(const TestConfig& config) {
  // The test is on presence, not value: a configured seed of 0 is used as given, and a seed is
  // drawn only when none is configured.
  const uint64_t seed = config.soak_exact_seed ? *config.soak_exact_seed : drawExactSeed();
  // Zero or negative gemm_iters becomes 1.
  auto plans = std::make_shared<Fp16HotPlans>(std::max(1, config.gemm_iters), config.gemm_exact_c4_inputs, seed);
  const InjectSpec gemm = parseGemmInject(checkEnv(kGemmInjectVariable));
  plans->fp16_inject = makeExactInject(checkEnv(kFp16InjectVariable), gemm, kFp16ExactN);
  if (!plans->fp16_inject.note.empty())
    std::fprintf(stderr, "Beside the soak's heater: %s\n", plans->fp16_inject.note.c_str());
  // Each card's check copies this injector; with the note printed once above and cleared here, the
  // copies do not carry it.
  plans->fp16_inject.note.clear();
  return plans;
}

Result<std::unique_ptr<Fp16HotCheck>> makeFp16HotCheck(GpuRuntime& rt, Fp16HotPlans& plans, int device,
                                                       const std::string& model_name) {
  const Fp16PassportVerdict verdict = checkFp16KernelPassport(rt);
  // The warning is for an injection that came through this check's own variable; one taken from
  // the general GEMM variable passes without a message here.
  if (verdict.kind != PassportKind::confirmed && std::string(plans.fp16_inject.env_name) == kFp16InjectVariable &&
      plans.fp16_inject.armed())
    std::fprintf(stderr,
                 "XK_FP16_INJECT names the exact FP16 check, which CUDA device %d does not run beside the heater -- "
                 "NOT armed there.\n",
                 device);
  // A null check is a success, not an error: the caller simply has nothing to start. A confirmed
  // verdict without a row is treated the same way, because the row is dereferenced below.
  if (verdict.kind == PassportKind::unconfirmed || (verdict.kind == PassportKind::confirmed && !verdict.row))
    return std::unique_ptr<Fp16HotCheck>();
  if (verdict.kind != PassportKind::confirmed)
    return makeError(FailureKind::inconclusive, "the exact FP16 check cannot run on this card: " + verdict.note);
  Result<const Fp16PlanSet*> set = plansForClass(plans, *verdict.row);
  if (!set) return std::move(set).error();
  return std::unique_ptr<Fp16HotCheck>(
      new Fp16HotCheckOnCard(rt, *verdict.row, **set, device, plans.fp16_inject, model_name));
}

// A standing finding outranks everything else: it suppresses both `defect` and `error`, so a run
// that failed after finding wrong words is still judged by them. A window that merely ends early
// is no error: 3 of 10 planned calls, no failure and nothing unwritten give incomplete = true, no
// error and eligible = true.
HotCheckOutcome evaluateHotCheck(const std::optional<Error>& failure, int calls, int planned, uint64_t unwritten,
                                 uint64_t wrong, const Fp16FindingLadder& ladder) {
  HotCheckOutcome out;
  out.incomplete = failure.has_value() || calls < planned || unwritten > 0;
  out.finding_stands = fp16HostAnswerHolds(wrong > 0, ladder);
  out.defect = failure && failure->kind == FailureKind::inconclusive && !out.finding_stands;
  if (!out.finding_stands) {
    // An inconclusive failure produces no error here; it leaves through `defect`, which report()
    // turns into its own flag and text.
    if (failure && failure->kind != FailureKind::inconclusive)
      out.error = makeError(failure->kind, kHotCheckLabel + failure->context);
    else if (!failure && unwritten > 0)
      out.error = makeError(FailureKind::driver_error,
                            "exact FP16 check beside the heater: words of its answers were not written");
  }
  out.eligible = calls >= 1 && !out.defect;
  return out;
}

// Only the total of calls is known, so it is dealt out to the inputs in plan order, each filled
// before the next. With inputs of C1 (2 calls) and C2 (3 calls) and a total of 4, the text reads
// "C1 2 of 2, C2 2 of 3". The credit is right only while the runner takes the inputs in that same
// order.
std::string describeCallsPerFamily(const Fp16PlanSet& set, int calls) {
  std::map<int, int> planned, ran;
  int left = calls;
  for (const Fp16InputPlan& in : set.inputs) {
    planned[in.family] += in.calls;
    const int taken = std::min(std::max(left, 0), in.calls);
    ran[in.family] += taken;
    left -= taken;
  }
  std::string text = "calls per family";
  bool first = true;
  for (int family : {1, 2, 3, 6, 4}) {
    if (planned[family] == 0) continue;
    text += first ? ": C" : ", C";
    text += std::to_string(family) + " " + std::to_string(ran[family]) + " of " + std::to_string(planned[family]);
    first = false;
  }
  return text;
}

Fp16HotCheckOnCard::Fp16HotCheckOnCard(GpuRuntime& rt, const Fp16PassportRow& row, const Fp16PlanSet& set, int device,
                                       const ExactInject& injector, std::string model_name)
    : m_rt(rt), m_passport(&row), m_plan_set(&set), m_device(device), m_injector(injector),
      m_model_name(std::move(model_name)) {
  m_injector.note.clear();
}

// Destroying a joinable std::thread terminates the process, and the worker holds a reference to
// this object, so it must be joined before the members go. The flag is set first; otherwise the
// join would wait for the whole plan set.
Fp16HotCheckOnCard::~Fp16HotCheckOnCard() {
  m_stop_requested.exchange(1);
  if (m_worker.joinable()) m_worker.join();
}

void Fp16HotCheckOnCard::start(const std::string& window, const HotGateResult& gate) {
  if (m_started) return;
  // Set before the thread is created, so a failed launch is not retried and report() gives the
  // launch failure instead of saying that the hot tail never opened.
  m_started = true;
  m_window = window;
  m_gate_passed = gate.open;
  m_gate_text = gate.text;
  try {
    m_worker = std::thread([this] { runFp16OnOwnStream(*this); });
  } catch (const std::exception& e) {
    m_failure = Error{FailureKind::crashed,
                      std::string("the host could not start the check's worker thread (") + e.what() + ")"};
  }
}

// The flag is never cleared, so a stopped check cannot be run again. After the first join the
// thread is no longer joinable, which makes a repeated call harmless.
void Fp16HotCheckOnCard::stop() {
  m_stop_requested.exchange(1);
  if (m_worker.joinable()) m_worker.join();
}

// The thread id is empty before start() and after the join; the finished flag covers the time
// between the worker's end and its join. Call it from the thread that starts and stops the check,
// since m_worker has no lock.
bool Fp16HotCheckOnCard::isRunning() const {
  return m_worker.get_id() != std::thread::id() && m_finished.load() == 0;
}

int Fp16HotCheckOnCard::plannedCalls() const {
  int calls = 0;
  for (const Fp16InputPlan& in : m_plan_set->inputs) calls += in.calls;
  return calls;
}

void runFp16OnOwnStream(Fp16HotCheckOnCard& check) {
  GpuRuntime& rt = check.m_rt;
  GpuStream stream = nullptr;
  // CUDA keeps the current device per host thread, so the new thread has to select its card before
  // it creates a stream.
  if (rt.setDevice(check.m_device) != 0 || rt.streamCreateWithFlags(&stream, kStreamNonBlocking) != 0) {
    check.m_failure = Error{FailureKind::cuda_error, "the CUDA runtime gave the check no stream of its own"};
    check.m_finished.exchange(1);
    return;
  }
  const auto begin = std::chrono::steady_clock::now();
  // An exception leaving a thread's function would terminate the process, so it becomes a failure
  // instead. The tally is filled by reference, so what was counted before the throw is kept.
  try {
    Result<Unit> run = runFp16PlanSet(rt, 0, *check.m_plan_set, check.m_injector, &check.m_injected, check.m_tally,
                                      stream, &check.m_stop_requested, false);
    if (!run) check.m_failure = run.error();
  } catch (const std::exception& e) {
    check.m_failure = Error{FailureKind::crashed, std::string("a host failure on the check's worker thread (") +
                                                      e.what() + ")"};
  }
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - begin);
  check.m_elapsed_s = static_cast<double>(ns.count()) / 1e9;
  rt.streamDestroy(stream);
  check.m_finished.exchange(1);
}

// Sends the input again from the plan's host copy into new buffers, then hands them to the ladder.
// The device is selected first because the ladder needs it current on the calling thread, which
// here is the reporter's and not the worker's.
Result<Unit> Fp16HotCheckOnCard::runLadderAfterWindow(const Fp16InputPlan& in) {
  if (int st = m_rt.setDevice(m_device)) return gpuCallError(m_rt, "cudaSetDevice(device)", st);
  const uint64_t count = uint64_t{kFp16ExactN} * kFp16ExactN;
  DeviceBuffer<uint16_t> dA(m_rt), dBt(m_rt);
  DeviceBuffer<float> dC(m_rt), dC0(m_rt);
  if (int st = dA.allocate(count)) return gpuCallError(m_rt, "dA.allocate(count)", st);
  if (int st = dBt.allocate(count)) return gpuCallError(m_rt, "dBt.allocate(count)", st);
  if (int st = dC.allocate(count)) return gpuCallError(m_rt, "dC.allocate(count)", st);
  // An empty c0 means the input has no accumulator: dC0 is then neither allocated nor filled, and
  // the ladder gets a null pointer.
  const bool accumulates = !in.c0.empty();
  if (accumulates)
    if (int st = dC0.allocate(count)) return gpuCallError(m_rt, "dC0.allocate(count)", st);
  if (int st = m_rt.memcpy(dA.get(), in.A.data(), count * sizeof(uint16_t), CopyKind::HostToDevice))
    return gpuCallError(m_rt, "cudaMemcpy(dA.get(), in->A.data(), count * sizeof(std::uint16_t), cudaMemcpyHostToDevice)",
                        st);
  if (int st = m_rt.memcpy(dBt.get(), in.bt.data(), count * sizeof(uint16_t), CopyKind::HostToDevice))
    return gpuCallError(
        m_rt, "cudaMemcpy(dBt.get(), in->bt.data(), count * sizeof(std::uint16_t), cudaMemcpyHostToDevice)", st);
  if (accumulates)
    if (int st = m_rt.memcpy(dC0.get(), in.c0.data(), count * sizeof(float), CopyKind::HostToDevice))
      return gpuCallError(m_rt, "cudaMemcpy(dC0.get(), in.c0.data(), count * sizeof(float), cudaMemcpyHostToDevice)",
                          st);
  // The repeats get the injection only for a family 1 input with an injector set to `always`; in
  // other cases they run without it.
  const bool inject_applies = m_injector.index >= 0 && in.family == 1 && m_injector.always;
  return runFp16Ladder(m_rt, 0, in, reinterpret_cast<const uint32_t*>(dA.get()),
                       reinterpret_cast<const uint32_t*>(dBt.get()), dC.get(), inject_applies, m_injector, &m_injected,
                       m_tally.ladder, accumulates ? dC0.get() : nullptr);
}

void Fp16HotCheckOnCard::reportLadder(GpuModuleResult& r) {
  Fp16FindingLadder& ladder = m_tally.ladder;
  const Fp16InputPlan* input = nullptr;
  // The ladder's answer points at the `predicted` vector of the input that failed, so the input is
  // found by address, not by content. This works only while the plan set stays where it was during
  // the run.
  for (const Fp16InputPlan& in : m_plan_set->inputs)
    if (&in.predicted == ladder.answer) input = &in;
  if (input && !ladder.finding_words.empty()) {
    char finding[64];
    std::snprintf(finding, sizeof finding, "family C%d input %u, beside the heater", input->family, input->input);
    ladder.finding = finding;
    ladder.after_window = true;
    // The ladder changes the calling thread's current device, so the caller's device is noted and
    // put back, on failure too.
    int previous = -1;
    const bool remembered = m_rt.getDevice(&previous) == 0;
    Result<Unit> ran = runLadderAfterWindow(*input);
    if (remembered) m_rt.setDevice(previous);
    // The ladder records its own failures in `stopped`. An allocation or copy that fails before it
    // begins leaves that empty, so the error is recorded here and still reaches the evidence.
    if (!ran && ladder.stopped.empty()) {
      ladder.ran = true;
      ladder.stopped = ran.error().context;
    }
  }
  describeFp16Ladder(*m_passport, ladder, r, {});
}

void Fp16HotCheckOnCard::report(GpuModuleResult& r) {
  stop();
  const Fp16PassportRow& row = *m_passport;
  setHotCheckCount(r, metric::soak_exact_class_sm_code, row.arch);
  const HotCheckOutcome outcome = evaluateHotCheck(m_failure, m_tally.calls, plannedCalls(), m_tally.unwritten_words,
                                                   m_tally.wrong_words, m_tally.ladder);
  setHotCheckCount(r, metric::soak_exact_incomplete_flag, outcome.incomplete ? 1 : 0);
  if (!passportConfirmsModel(row, m_model_name)) {
    setHotCheckCount(r, metric::soak_exact_model_unconfirmed_flag, 1);
    appendHotCheckClause(r.evidence, kHotCheckLabel + modelClassNote(row, m_model_name));
  }
  // The class code, the incomplete flag and any model note are already written by now; the card's
  // status stays untouched.
  if (!m_started) {
    appendHotCheckClause(r.evidence, std::string(kHotCheckLabel) + "the window's hot tail never opened, so it did not run");
    return;
  }
  const char* model = m_plan_set->model && m_plan_set->model->name ? m_plan_set->model->name : "";
  char header[400];
  // snprintf cuts the text at 399 characters; the family counts and the gate's text are appended
  // as strings, outside that limit.
  std::snprintf(header, sizeof header,
                "exact FP16 check beside the heater: class %s, seed 0x%016llx%s, n=%d, %d of %d call(s) ran in %.1f s "
                "of the host's clock before the window ended, opened %s",
                model, static_cast<unsigned long long>(m_plan_set->seed),
                m_plan_set->seed_from_env ? " (given by XK_FP16_EXACT_SEED)" : "", kFp16ExactN, m_tally.calls,
                plannedCalls(), m_elapsed_s, m_window.c_str());
  appendHotCheckClause(r.evidence, std::string(header) + " (" + describeCallsPerFamily(*m_plan_set, m_tally.calls) + "); " +
                               m_gate_text);
  if (std::string note = c6LeftOutNote(row); !note.empty()) r.evidence += "; " + note;
  if (m_failure) r.evidence += "; the check stopped: " + m_failure->context;
  if (outcome.defect) {
    setHotCheckCount(r, metric::gemm_exact_undecided_flag, 1);
    r.evidence += "; that is a defect of this program, so the check certifies nothing on this run";
  }
  if (m_tally.unwritten_words > 0)
    r.evidence += "; " + std::to_string(m_tally.unwritten_words) +
                  " word(s) of its answers were left at the fill: those checks did not run";
  // A Fail or a failure already in the result is not overwritten. Pass drops to Inconclusive,
  // while other statuses stay and only gain the failure.
  if (outcome.error && r.status != Status::Fail && !r.failure) {
    if (r.status == Status::Pass) r.status = Status::Inconclusive;
    r.failure = outcome.error;
  }
  if (m_injected) {
    setHotCheckCount(r, metric::gemm_injected_flag, 1);
    // The banner goes in front of the whole evidence, including text that was there before this
    // report.
    r.evidence = kSelfTestBanner + describeExactInject(m_injector) + ", beside the heater; " + r.evidence;
  }
  if (!outcome.eligible) return;
  setHotCheckCount(r, metric::soak_exact_hot_gates_flag, m_gate_passed ? 1 : 0);
  setHotCheckCount(r, metric::soak_exact_elements_count, static_cast<double>(m_tally.compared_words));
  setHotCheckCount(r, metric::soak_exact_inputs_count, static_cast<double>(m_tally.distinct_inputs));
  setHotCheckCount(r, metric::soak_exact_unwritten_count, static_cast<double>(m_tally.unwritten_words));
  // If 3 calls ran and all 3 were silent, the mismatch, repeat and Freivalds metrics stay absent,
  // so that a zero is not read as a clean comparison.
  const bool wrote = m_tally.silent_calls < m_tally.calls;
  if (wrote) {
    // Wrong words that the host's recomputation did not uphold are withheld, not published as
    // mismatches or as zero.
    if (m_tally.wrong_words == 0 || outcome.finding_stands)
      setHotCheckCount(r, metric::soak_exact_mismatches_count, static_cast<double>(m_tally.wrong_words));
    setHotCheckCount(r, metric::soak_exact_repeat_mismatches_count, static_cast<double>(m_tally.repeat_differs));
    setHotCheckCount(r, metric::soak_exact_freivalds_checks_count, m_tally.freivalds_checks);
    setHotCheckCount(r, metric::soak_exact_freivalds_rejects_count, m_tally.freivalds_rejects);
  }
  if (outcome.finding_stands) {
    // Set whatever the status was before. The ladder below runs on the card and blocks until it
    // ends.
    r.status = Status::Fail;
    r.evidence += "; first wrong word: " + m_tally.first_wrong_word;
    reportLadder(r);
  } else if (wrote && m_tally.wrong_words == 0 && (row.injection_seen == nullptr || *row.injection_seen == '\0')) {
    setHotCheckCount(r, metric::gemm_exact_unseen_flag, 1);
    r.evidence += std::string("; no declared corruption of this build has yet been caught by this check on a card "
                              "of class ") +
                  model + ": its clean result certifies nothing";
  }
}

}  // namespace xk

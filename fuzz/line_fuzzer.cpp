// libFuzzer target: arbitrary byte streams into the USART2 receiver of the firmware logic,
// one byte at a time, with the handler run for each and main-loop passes in between, while
// the transmitter finishes frames and samples become ready. After every event the firmware's
// globals and registers are checked against an independent model of what it must do.
//
// Input: byte 0 seeds the schedule of events; every further byte is one received frame.
#include <cstddef>
#include <cstdint>
#include <string>

#include "fuzz_device.h"
#include "line_model.h"
#include "main.h"
#include "record_watch.h"
#include "register_bus.h"
#include "schedule.h"

namespace fuzz {
namespace {

std::string describe(const volatile char* cells, std::size_t n)
{
    std::string s;
    for (std::size_t i = 0; i < n; ++i) {
        const auto c = static_cast<unsigned char>(cells[i]);
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            s.push_back(static_cast<char>(c));
        } else {
            static const char hex[] = "0123456789abcdef";
            s += "\\x";
            s.push_back(hex[c >> 4]);
            s.push_back(hex[c & 15]);
        }
    }
    return s;
}

void resetFirmwareGlobals()
{
    machineState = STATE_OFF;
    for (std::int32_t i = 0; i < kLineBufferSize; ++i) {
        bufferRX[i] = 0;
    }
    for (std::int32_t i = 0; i < kRecordBufferSize; ++i) {
        bufferTX[i] = 0;
    }
    headRX = 0;
    tailTX = 0;
    transmitFinished = 1;
    ADC1_DMA_Result = 0;
    timestampPrescalerLoaded = false;
}

class Run {
public:
    Run(const std::uint8_t* data, std::size_t size) : data_(data), size_(size), schedule_(size > 0 ? data[0] : 0)
    {
        next_ = size > 0 ? 1 : 0;
        // Sample-ready events from every second byte to about one per record or rarer.
        sampleBits_ = 1U + schedule_.next() % 5U;
        device_.onTxFrame = [this](std::uint8_t b) {
            watch_.frame(b);
            recordLeft_ = b == '\n';
        };
        device_.afterLoopAccess = [this] { duringPass(); };
        device_.onMask = [this](bool masked) { maskChanged(masked); };
    }

    void start()
    {
        resetFirmwareGlobals();
        device_.reset();
        host::setObserver(&device_);
        device_.setContext(Context::Init);
        init_USART2();
        // TC is set after reset: the first interrupt comes as soon as the line is enabled.
        device_.serviceInterrupts();
        initTIM5();
        initADC1_DMA();
        initTIM4();
        init_TIM2_IRQ();
        checkState("start-up");
    }

    void feed()
    {
        while (next_ < size_) {
            const std::uint32_t r = schedule_.next();
            const std::uint8_t byte = data_[next_++];
            // Both flags at once: a frame leaves the transmitter as one arrives.
            if ((r & 1U) != 0U) {
                device_.endFrame();
            }
            receive(byte);
            device_.serviceInterrupts();
            checkState("a received byte");
            static constexpr int kFrameEnds[4] = {0, 1, 1, 2};
            for (int i = 0; i < kFrameEnds[(r >> 1) & 3U]; ++i) {
                device_.endFrame();
                device_.serviceInterrupts();
                checkState("a frame end");
            }
            if (schedule_.oneIn(sampleBits_)) {
                device_.sampleReady(static_cast<std::uint16_t>(schedule_.next() & 0xFFFU));
            }
            const std::uint32_t t = schedule_.next();
            device_.advanceTimestamp((t & 0x80000000U) != 0U ? t % 36000000U : t & 0x3FFU);
            device_.setTableIndex(schedule_.next() & 1023U);
            const int passes = 1 + static_cast<int>((r >> 3) & 1U);
            for (int i = 0; i < passes; ++i) {
                pass();
            }
        }
    }

    // The line runs dry: every record started must leave whole.
    void drain()
    {
        for (int round = 0; round < 64 && (device_.frameInFlight() || model_.recordInFlight); ++round) {
            device_.endFrame();
            device_.serviceInterrupts();
            checkState("a frame end");
            pass();
        }
        if (!watch_.idle()) {
            failRun("the transmitter went quiet with \"" + watch_.partial() + "\" sent and " +
                    std::to_string(watch_.pending()) + " records still due");
        }
        host::setObserver(nullptr);
    }

private:
    void receive(std::uint8_t byte)
    {
        // Every byte is taken by the handler before the next one completes.
        if (device_.receiverFull()) {
            failRun("a byte arrives while the previous one is still unread");
        }
        device_.receiveByte(byte);
        model_.receive(static_cast<char>(byte));
    }

    void pass()
    {
        step_ = model_.lineStep();
        if (step_.handled) {
            model_.interpret(step_);
        }
        lineOpen_ = step_.handled;
        const std::uint32_t r = schedule_.next();
        injections_ = (r & 3U) == 0U ? 2 : 0;
        maskedArrival_ = ((r >> 2) & 3U) == 0U;
        heldByte_ = -1;

        const bool flag = device_.sampleFlag();
        const bool recordDue = model_.mode != Mode::Off && !model_.recordInFlight && flag;
        const std::uint32_t count = step_.zeroCount ? 0U : TIM5->CNT.stored;
        const std::uint32_t index = TIM2->CNT.stored;
        const std::int32_t value =
            model_.mode == Mode::Adc ? static_cast<std::int32_t>(ADC1_DMA_Result) : sineEntry(index);

        device_.beginPass();
        device_.setContext(Context::Loop);
        mainLoopPass();
        device_.setContext(Context::Init);
        model_.finishLine(step_);
        lineOpen_ = false;

        const FuzzDevice::PassLog& log = device_.pass();
        const auto where = [this] {
            return step_.handled ? "the line \"" + describe(step_.line.data(), step_.line.size()) + "\""
                                 : std::string("a pass without a line");
        };
        if (log.timestampZeroed != step_.zeroCount) {
            failRun(where() + (step_.zeroCount ? " leaves TIM5->CNT alone" : " zeroes TIM5->CNT"));
        }
        if (log.sampleCountZeroed != step_.restartSample) {
            failRun(where() + (step_.restartSample ? " does not restart TIM4" : " restarts TIM4"));
        }
        if (log.recordStarted != recordDue) {
            failRun(where() +
                    (recordDue ? ": a sample-ready event yields no record" : ": a record starts that was not due"));
        }
        if (recordDue) {
            if (!log.flagCleared || log.timestampReadBeforeClear) {
                failRun(where() + ": the record's timestamp is read before the sample-ready flag is cleared");
            }
            if (log.timestampValue != count) {
                failRun(where() + ": the record reads TIM5->CNT as " + std::to_string(log.timestampValue));
            }
            if (model_.mode == Mode::Table && log.tableIndexValue != index) {
                failRun(where() + ": the table record does not read TIM2->CNT");
            }
            watch_.expect(recordText(count, value));
            model_.recordInFlight = true;
        } else if (log.flagCleared || device_.sampleFlag() != flag) {
            failRun(where() + ": the sample-ready flag changes without a record");
        }
        checkState(step_.handled ? "a pass with a line" : "a pass without a line");
    }

    // Interrupts taken between two register accesses of the pass.
    void duringPass()
    {
        if (lineOpen_) {
            checkLineView("while the line is handled");
        }
        if (injections_ > 0 && next_ < size_ && !host::irqMasked()) {
            --injections_;
            receive(data_[next_++]);
            device_.serviceInterrupts();
        }
    }

    void maskChanged(bool masked)
    {
        if (masked) {
            if (lineOpen_) {
                checkLineView("when the receive interrupt is held off");
            }
            // A byte that completes while the interrupt is held off waits in the data register.
            if (maskedArrival_ && next_ < size_) {
                maskedArrival_ = false;
                heldByte_ = data_[next_++];
                device_.receiveByte(static_cast<std::uint8_t>(heldByte_));
            }
        } else if (heldByte_ >= 0) {
            model_.receive(static_cast<char>(heldByte_));
            heldByte_ = -1;
        }
    }

    // While the line is being handled, bufferRX holds it with a NUL over its terminator, and
    // every other cell as received; or, once the line is done, what the next line begins with.
    void checkLineView(const char* when)
    {
        std::array<char, 64> view = model_.ring;
        view[static_cast<std::size_t>(step_.snapshot - 1)] = '\0';
        if (matches(view)) {
            return;
        }
        LineModel after = model_;
        after.finishLine(step_);
        if (matches(after.ring)) {
            lineOpen_ = false;
            return;
        }
        failRun(std::string("bufferRX ") + when + " is \"" + describe(bufferRX, 64) + "\", not \"" +
                describe(view.data(), 64) + "\"");
    }

    static bool matches(const std::array<char, 64>& expected)
    {
        for (std::size_t i = 0; i < 64; ++i) {
            if (bufferRX[i] != expected[i]) {
                return false;
            }
        }
        return true;
    }

    void checkState(const char* after)
    {
        const std::int32_t head = headRX;
        if (head < 0 || head > 63) {
            failRun("headRX is " + std::to_string(head) + " after " + std::string(after));
        }
        const auto state = static_cast<std::uint8_t>(machineState);
        if (state > STATE_ON_TABLE) {
            failRun("machineState is " + std::to_string(state) + " after " + std::string(after));
        }
        if (!sampleArrAllowed(TIM4->ARR.stored)) {
            failRun("TIM4->ARR is " + std::to_string(TIM4->ARR.stored) + " after " + std::string(after));
        }
        if (!tablePscAllowed(TIM2->PSC.stored)) {
            failRun("TIM2->PSC is " + std::to_string(TIM2->PSC.stored) + " after " + std::string(after));
        }
        if (head != model_.head || !matches(model_.ring)) {
            failRun(std::string("after ") + after + " bufferRX is \"" + describe(bufferRX, 64) + "\" with headRX " +
                    std::to_string(head) + ", not \"" + describe(model_.ring.data(), 64) + "\" with " +
                    std::to_string(model_.head));
        }
        if (state != static_cast<std::uint8_t>(model_.mode)) {
            failRun("machineState is " + std::to_string(state) + " after " + std::string(after) + ", not " +
                    std::to_string(static_cast<int>(model_.mode)));
        }
        if (TIM4->ARR.stored != model_.sampleArr || TIM2->PSC.stored != model_.tablePsc) {
            failRun(std::string("after ") + after + " TIM4->ARR is " + std::to_string(TIM4->ARR.stored) +
                    " and TIM2->PSC " + std::to_string(TIM2->PSC.stored) + ", not " + std::to_string(model_.sampleArr) +
                    " and " + std::to_string(model_.tablePsc));
        }
        if (device_.timestampCounting() != model_.counting) {
            failRun(std::string("after ") + after + " the timestamp clock is " +
                    (model_.counting ? "halted" : "counting"));
        }
        // The record ends with the interrupt after its last frame, which finds nothing left to send.
        if (recordLeft_) {
            model_.recordInFlight = false;
            recordLeft_ = false;
        }
        if ((transmitFinished == 1) == model_.recordInFlight || (transmitFinished == 1 && tailTX != 0)) {
            failRun(std::string("after ") + after + " transmitFinished is " + std::to_string(transmitFinished) +
                    " with tailTX " + std::to_string(tailTX) +
                    (model_.recordInFlight ? " while a record is on the line" : " with the line idle"));
        }
    }

    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t next_;
    Schedule schedule_;
    unsigned sampleBits_;
    FuzzDevice device_;
    LineModel model_;
    RecordWatch watch_;
    LineModel::LineStep step_;
    bool lineOpen_ = false;
    int injections_ = 0;
    bool maskedArrival_ = false;
    int heldByte_ = -1;
    bool recordLeft_ = false;
};

}  // namespace
}  // namespace fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz::Run run(data, size);
    run.start();
    run.feed();
    run.drain();
    return 0;
}

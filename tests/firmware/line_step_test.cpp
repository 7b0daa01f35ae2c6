// The line step: which received bytes make a command line, what the interpreter sees, and
// what becomes of bytes that arrive while a line is being handled.
#include "firmware_fixture.h"

namespace {

class LineStep : public FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        startSerialLine();
    }

    static bool bufferIsClear()
    {
        for (int i = 0; i < 64; ++i) {
            if (bufferRX[i] != '\0') {
                return false;
            }
        }
        return true;
    }

    // Bytes that arrive, through the receive interrupt, right after the given register has
    // been written: that is, while the line step is still busy with the line before.
    void arriveAfterWriteTo(const void* cell, const std::string& bytes)
    {
        fake->afterWrite = [this, cell, bytes, done = false](const void* written, std::uint32_t) mutable {
            if (written == cell && !done) {
                done = true;
                fake->receiveLine(bytes);
            }
        };
    }
};

TEST_F(LineStep, EitherTerminatorEndsALine)
{
    for (const char* line : {"adc\r", "adc\n"}) {
        host::resetFirmwareState();
        startSerialLine();
        fake->receiveLine(line);
        lineStep();
        EXPECT_EQ(machineState, STATE_ON_ADC) << line;
        EXPECT_EQ(headRX, 0);
        EXPECT_TRUE(bufferIsClear());
    }
}

TEST_F(LineStep, NoTerminatorNoLine)
{
    fake->receiveLine("ad\rc");  // a CR that is not the last byte stored is not looked at
    fake->trace.clear();
    lineStep();
    EXPECT_EQ(machineState, STATE_OFF);
    EXPECT_EQ(headRX, 4);
    EXPECT_TRUE(fake->writes().empty());
}

TEST_F(LineStep, EmptyLineChangesNothingAndClearsTheBuffer)
{
    machineState = STATE_ON_TABLE;
    fake->receiveLine("\r");
    fake->trace.clear();
    lineStep();
    EXPECT_TRUE(fake->writes().empty());
    EXPECT_EQ(machineState, STATE_ON_TABLE);
    EXPECT_EQ(headRX, 0);
    EXPECT_TRUE(bufferIsClear());
}

TEST_F(LineStep, CrLfStoredTogetherIsOneLine)
{
    fake->receiveLine("fvz=50\r\n");
    fake->trace.clear();
    lineStep();
    EXPECT_EQ(fake->writes(), (std::vector<host::Access>{W(TIM4->ARR, 19), W(TIM4->CNT, 0)}));
    EXPECT_EQ(headRX, 0);
}

// The LF of a CR LF pair that comes while the line is handled makes an empty line next.
TEST_F(LineStep, LfArrivingDuringTheLineIsAnEmptyLineAfterIt)
{
    fake->receiveLine("adc\r");
    arriveAfterWriteTo(&TIM5->CR1, "\n");
    lineStep();
    EXPECT_EQ(machineState, STATE_ON_ADC);
    EXPECT_EQ(headRX, 1);
    EXPECT_EQ(bufferRX[0], '\n');
    fake->trace.clear();
    lineStep();
    EXPECT_TRUE(fake->writes().empty());
    EXPECT_EQ(headRX, 0);
    EXPECT_TRUE(bufferIsClear());
}

// A command sent directly behind another is kept whole and handled in the next pass.
TEST_F(LineStep, BytesBehindTheTerminatorStartTheNextLine)
{
    fake->receiveLine("fvz=100\r");
    arriveAfterWriteTo(&TIM4->ARR, "adc\r");
    lineStep();
    EXPECT_EQ(TIM4->ARR.stored, 9U);
    EXPECT_EQ(machineState, STATE_OFF);
    EXPECT_EQ(headRX, 4);
    EXPECT_EQ(std::string(const_cast<const char*>(bufferRX), 4), "adc\r");
    for (int i = 4; i < 64; ++i) {
        EXPECT_EQ(bufferRX[i], '\0') << "cell " << i;
    }
    EXPECT_FALSE(host::irqMasked()) << "the receive interrupt must be let through again";
    lineStep();
    EXPECT_EQ(machineState, STATE_ON_ADC);
    EXPECT_EQ(headRX, 0);
}

// Bytes behind a line that ends in cell 62 wrap round the end of the ring.
TEST_F(LineStep, BytesBehindALongLineAreKeptAcrossTheWrap)
{
    fake->receiveLine("fvz=100" + std::string(55, ' ') + "\r");  // terminator in cell 62
    ASSERT_EQ(headRX, 63);
    arriveAfterWriteTo(&TIM4->ARR, "stop");
    lineStep();
    EXPECT_EQ(TIM4->ARR.stored, 9U);
    EXPECT_EQ(headRX, 4);
    EXPECT_EQ(std::string(const_cast<const char*>(bufferRX), 4), "stop");
}

TEST_F(LineStep, SixtyTwoCharactersAreTheLongestLine)
{
    fake->receiveLine("adc" + std::string(59, ' ') + "\r");
    lineStep();
    EXPECT_EQ(machineState, STATE_ON_ADC);
}

// A terminator in cell 63 wraps the index to 0, where no line is seen; the next byte starts
// over at cell 0.
TEST_F(LineStep, TerminatorInTheLastCellIsNotSeen)
{
    fake->receiveLine("adc" + std::string(60, ' ') + "\r");
    EXPECT_EQ(headRX, 0);
    lineStep();
    EXPECT_EQ(machineState, STATE_OFF);
    fake->receiveLine("\r");
    lineStep();
    EXPECT_EQ(machineState, STATE_OFF) << "the old line's bytes behind the NUL must not be read";
    fake->receiveLine("start\r");
    lineStep();
    EXPECT_EQ(machineState, STATE_ON_TABLE);
}

TEST_F(LineStep, SixtyFourBytesWithoutTerminatorThenACommand)
{
    machineState = STATE_ON_ADC;
    fake->receiveLine(std::string(64, 'x') + "stop\r");
    lineStep();
    EXPECT_EQ(machineState, STATE_OFF);
}

TEST_F(LineStep, NulInsideTheLineEndsWhatTheInterpreterSees)
{
    fake->receiveLine(
        std::string("fvz=5\0"
                    "0\r",
                    8));
    lineStep();
    EXPECT_EQ(TIM4->ARR.stored, 199U);
    fake->receiveLine(std::string("ad\0c\r", 5));
    lineStep();
    EXPECT_EQ(machineState, STATE_OFF);
}

TEST_F(LineStep, CommandTakesEffectInTheSamePassAsARecord)
{
    DMA2->LISR.stored = DMA_LISR_TCIF0;
    fake->receiveLine("adc\r");
    mainLoopPass();
    EXPECT_EQ(fake->sent.size(), 1U) << "the record of a pending sample starts in the pass of \"adc\"";
    fake->drainTransmitter();
    fake->sent.clear();
    DMA2->LISR.stored = DMA_LISR_TCIF0;
    fake->receiveLine("stop\r");
    mainLoopPass();
    EXPECT_TRUE(fake->sent.empty()) << "\"stop\" suppresses the record of that pass";
}

}  // namespace

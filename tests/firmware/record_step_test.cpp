// The record step: one record per sample-ready event while acquisition is on, the flag
// cleared before the timestamp and the value are read, and nothing touched while a record
// is still in flight.
#include "firmware_fixture.h"

namespace {

class RecordStep : public FirmwareTest {
protected:
    void SetUp() override
    {
        FirmwareTest::SetUp();
        startSerialLine();
    }
    static void sampleReady() { DMA2->LISR.stored = DMA2->LISR.stored | DMA_LISR_TCIF0; }
    static bool flagSet() { return (DMA2->LISR.stored & DMA_LISR_TCIF0) != 0U; }

    std::size_t indexOf(const host::Access& access) const
    {
        for (std::size_t i = 0; i < fake->trace.size(); ++i) {
            if (fake->trace[i] == access) {
                return i;
            }
        }
        return fake->trace.size();
    }
};

TEST_F(RecordStep, AdcRecordCarriesTheTimestampAndTheConversion)
{
    machineState = STATE_ON_ADC;
    sampleReady();
    TIM5->CNT.stored = 123456;
    ADC1_DMA_Result = 2048;
    recordStep();

    EXPECT_EQ(recordBuffer(), "  12.3456, 2048;\n");
    EXPECT_FALSE(flagSet());
    EXPECT_EQ(fake->writesTo(&DMA2->LIFCR), (std::vector<host::Access>{W(DMA2->LIFCR, DMA_LIFCR_CTCIF0)}));
    EXPECT_EQ(fake->readsOf(&TIM5->CNT), 1U);
    EXPECT_LT(indexOf(W(DMA2->LIFCR, DMA_LIFCR_CTCIF0)), indexOf(R(TIM5->CNT, 123456)))
        << "the flag is cleared before the timestamp is read";
    EXPECT_EQ(transmitFinished, 0);
    EXPECT_EQ(sentText(), " ");
    fake->drainTransmitter();
    EXPECT_EQ(sentText(), "  12.3456, 2048;\n");
    EXPECT_EQ(transmitFinished, 1);
}

TEST_F(RecordStep, TableRecordCarriesTheEntryAtTheIndexReadAfterTheTimestamp)
{
    machineState = STATE_ON_TABLE;
    const struct {
        std::uint32_t count, index;
        const char* record;
    } cases[] = {
        {5, 1, "   0.0005, 25;\n"},
        {5, 5, "   0.0005, 126;\n"},
        {35999999, 768, "3599.9999, -4095;\n"},
        {0, 256, "   0.0000, 4095;\n"},
    };
    for (const auto& c : cases) {
        fake->trace.clear();
        sampleReady();
        TIM5->CNT.stored = c.count;
        TIM2->CNT.stored = c.index;
        recordStep();
        EXPECT_EQ(recordBuffer(), c.record);
        EXPECT_LT(indexOf(R(TIM5->CNT, c.count)), indexOf(R(TIM2->CNT, c.index)));
        fake->drainTransmitter();
    }
}

TEST_F(RecordStep, OffStateLeavesTheFlagAloneAndSendsNothing)
{
    sampleReady();
    recordStep();
    EXPECT_EQ(fake->readsOf(&DMA2->LISR), 0U) << "in STATE_OFF the flag is not even tested";
    EXPECT_TRUE(flagSet());
    EXPECT_TRUE(fake->sent.empty());
}

TEST_F(RecordStep, NoEventNoRecord)
{
    machineState = STATE_ON_ADC;
    recordStep();
    EXPECT_TRUE(fake->writes().empty());
    EXPECT_TRUE(fake->sent.empty());
}

// One record buffer: an event while a record is in flight waits, and is taken with the
// newest value once the transmitter is idle.
TEST_F(RecordStep, EventDuringARecordWaitsForTheTransmitter)
{
    machineState = STATE_ON_ADC;
    sampleReady();
    TIM5->CNT.stored = 1000;
    ADC1_DMA_Result = 1;
    recordStep();
    const std::string first = recordBuffer();

    sampleReady();
    ADC1_DMA_Result = 2;
    TIM5->CNT.stored = 2000;
    fake->trace.clear();
    recordStep();
    EXPECT_EQ(recordBuffer(), first);
    EXPECT_TRUE(flagSet());
    EXPECT_TRUE(fake->writesTo(&DMA2->LIFCR).empty());
    EXPECT_EQ(fake->sent.size(), 1U);

    ADC1_DMA_Result = 3;
    fake->drainTransmitter();
    recordStep();
    EXPECT_EQ(recordBuffer(), "   0.2000, 3;\n");
    fake->drainTransmitter();
    EXPECT_EQ(sentText(), "   0.1000, 1;\n   0.2000, 3;\n");
    EXPECT_EQ(fake->overlappedWrites, 0);
}

TEST_F(RecordStep, SwitchingOnYieldsTheFirstRecordInTheSamePass)
{
    sampleReady();  // conversions went on while off
    ADC1_DMA_Result = 4095;
    fake->receiveLine("adc\r");
    mainLoopPass();
    EXPECT_EQ(recordBuffer(), "   0.0000, 4095;\n");
}

}  // namespace

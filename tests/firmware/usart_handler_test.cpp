// The USART2 interrupt handler: the receive step, the transmit step paced by
// transmission-complete, and the end-of-record clear that must keep a just-received byte.
#include "firmware_fixture.h"

namespace {

using UsartHandler = FirmwareTest;

TEST_F(UsartHandler, StartUpInterruptSendsNothingAndLeavesTheTransmitterIdle)
{
    init_USART2();
    ASSERT_TRUE(fake->usartInterruptPending()) << "TC is set after reset and TCIE is on";
    EXPECT_EQ(fake->serviceUsart(), 1);
    EXPECT_TRUE(fake->sent.empty());
    EXPECT_EQ(transmitFinished, 1);
    EXPECT_EQ(tailTX, 0);
    EXPECT_EQ(USART2->SR.stored & USART_SR_TC, 0U);
}

TEST_F(UsartHandler, RecordLeavesByteByByteOnePerTransmissionComplete)
{
    startSerialLine();
    const std::string record = "  12.3456, 2048;\n";
    putRecord(record);
    USART2_start_send_buffer();
    EXPECT_EQ(transmitFinished, 0);
    EXPECT_EQ(tailTX, 1);
    int entries = 0;
    for (std::size_t i = 1; i < record.size(); ++i) {
        fake->completeFrame();
        entries += fake->serviceUsart();
        EXPECT_EQ(transmitFinished, 0) << "after byte " << i;
        EXPECT_EQ(fake->sent.size(), i + 1);
    }
    fake->completeFrame();  // the last stop bit has left the line
    entries += fake->serviceUsart();
    EXPECT_EQ(entries, static_cast<int>(record.size()));
    EXPECT_EQ(sentText(), record);
    EXPECT_EQ(transmitFinished, 1);
    EXPECT_EQ(tailTX, 0);
    EXPECT_EQ(fake->overlappedWrites, 0);
    EXPECT_FALSE(fake->usartInterruptPending());
}

TEST_F(UsartHandler, BothFlagsAtOnceStoreTheByteThenSendTheNext)
{
    startSerialLine();
    putRecord("ab");
    USART2_start_send_buffer();
    fake->completeFrame();
    fake->receive('x');
    fake->trace.clear();
    USART2_IRQHandler();
    EXPECT_EQ(bufferRX[0], 'x');
    EXPECT_EQ(headRX, 1);
    EXPECT_EQ(sentText(), "ab");
    std::size_t dataRead = 0;
    std::size_t dataWrite = 0;
    for (std::size_t i = 0; i < fake->trace.size(); ++i) {
        if (fake->trace[i].cell == &USART2->DR) {
            (fake->trace[i].write ? dataWrite : dataRead) = i;
        }
    }
    EXPECT_LT(dataRead, dataWrite) << "the receive step runs first";
}

// A byte completing between the status read of the transmit step and the TC clear must
// survive the clear, and be taken by the next entry.
TEST_F(UsartHandler, EndOfRecordClearKeepsAJustReceivedByte)
{
    startSerialLine();
    putRecord("a");
    USART2_start_send_buffer();
    fake->completeFrame();
    int statusReads = 0;
    fake->afterRead = [&](const void* cell, std::uint32_t) {
        if (cell == &USART2->SR && ++statusReads == 2) {
            fake->receive('z');
        }
    };
    USART2_IRQHandler();
    fake->afterRead = nullptr;
    EXPECT_EQ(transmitFinished, 1);
    ASSERT_EQ(fake->writesTo(&USART2->SR).size(), 1U);
    EXPECT_EQ(fake->writesTo(&USART2->SR)[0].value, ~USART_SR_TC & 0xFFFFFFFFU) << "only TC may be written as 0";
    EXPECT_NE(USART2->SR.stored & USART_SR_RXNE, 0U);
    EXPECT_EQ(USART2->SR.stored & USART_SR_TC, 0U);
    EXPECT_EQ(fake->serviceUsart(), 1);
    EXPECT_EQ(bufferRX[0], 'z');
    EXPECT_EQ(headRX, 1);
}

TEST_F(UsartHandler, EveryByteIsStoredAndTheIndexWraps)
{
    startSerialLine();
    std::string bytes;
    for (int i = 0; i < 64; ++i) {
        bytes.push_back(static_cast<char>(i == 1   ? 0x00
                                          : i == 2 ? 0x0D
                                          : i == 3 ? 0x0A
                                          : i == 4 ? 0xFF
                                                   : 'A' + i % 26));
    }
    fake->receiveLine(bytes);
    EXPECT_EQ(headRX, 0);
    for (int i = 0; i < 64; ++i) {
        EXPECT_EQ(bufferRX[i], bytes[static_cast<std::size_t>(i)]) << "cell " << i;
    }
    fake->receiveLine("!");
    EXPECT_EQ(bufferRX[0], '!');
    EXPECT_EQ(headRX, 1);
    EXPECT_TRUE(fake->sent.empty()) << "received bytes are not echoed";
}

TEST_F(UsartHandler, EachByteInvertsThePa5LatchOnly)
{
    startSerialLine();
    const std::uint32_t mode = GPIOA->MODER.stored;
    fake->receiveLine("a");
    EXPECT_EQ(GPIOA->ODR.stored, GPIO_ODR_OD5);
    fake->receiveLine("b");
    EXPECT_EQ(GPIOA->ODR.stored, 0U);
    EXPECT_EQ(GPIOA->MODER.stored, mode) << "PA5 stays an input";
}

}  // namespace

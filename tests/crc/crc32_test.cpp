#include "crc/crc32.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

std::uint32_t bytewiseCrc(const std::uint8_t* data, std::size_t size) {
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int b = 0; b < 8; ++b) crc = (crc >> 1) ^ ((crc & 1) ? 0xEDB88320u : 0u);
    }
    return ~crc;
}

class Crc32 : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { qv::crcGenerateTables(); }
};

TEST_F(Crc32, KnownValues) {
    EXPECT_EQ(qv::crcCalc(nullptr, 0), 0u);
    const char* check = "123456789";
    EXPECT_EQ(qv::crcCalc(reinterpret_cast<const std::uint8_t*>(check), 9), 0xCBF43926u);
}

TEST_F(Crc32, AgreesWithBytewiseAtEveryAlignmentAndLength) {
    std::vector<std::uint8_t> data(64 + 8);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i * 37 + 11);
    for (std::size_t shift = 0; shift < 4; ++shift) {
        for (std::size_t length = 0; length <= 64; ++length) {
            SCOPED_TRACE(testing::Message() << "shift " << shift << " length " << length);
            EXPECT_EQ(qv::crcCalc(data.data() + shift, length),
                      bytewiseCrc(data.data() + shift, length));
        }
    }
}

TEST_F(Crc32, UpdateIsIncremental) {
    std::vector<std::uint8_t> data(1000);
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<std::uint8_t>(i ^ (i >> 3));
    std::uint32_t crc = 0xFFFFFFFFu;
    crc = qv::crcUpdate(crc, data.data(), 333);
    crc = qv::crcUpdate(crc, data.data() + 333, data.size() - 333);
    EXPECT_EQ(~crc, qv::crcCalc(data.data(), data.size()));
}

}  // namespace

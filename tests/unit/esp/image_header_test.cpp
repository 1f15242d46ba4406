// Flash parameters in the bootloader image header.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "common/digest.h"
#include "esp/image_header.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// A one-segment image: 24 header bytes, segment header, 13 data bytes, padding and checksum up
// to a 16-byte boundary, then (with `hashed`) the SHA-256 digest, then trailing merged data.
Bytes make_image(bool hashed, std::size_t* image_length) {
    Bytes img = {0xE9, 1, 0x00, 0x10, 0x00, 0x00, 0x08, 0x40};  // qio, 2MB/40m
    img.resize(24, 0);
    img[8] = 0xEE;
    img[23] = hashed ? 1 : 0;
    // Load address 0x3FFF0000 and length 13, both little-endian.
    Bytes seg = {0x00, 0x00, 0xFF, 0x3F, 13, 0, 0, 0};
    img.insert(img.end(), seg.begin(), seg.end());
    for (int i = 0; i < 13; ++i) {
        img.push_back(static_cast<std::uint8_t>(0x30 + i));
    }
    // Pads so that the checksum byte ends a 16-byte row: 24 + 8 + 13 = 45 bytes, two zeros make
    // 47, and the checksum makes 48.
    while ((img.size() + 1) % 16 != 0) {
        img.push_back(0);
    }
    img.push_back(0x5A);  // checksum byte
    *image_length = img.size();
    if (hashed) {
        // Grows the vector before taking the span, since a resize may move the bytes. The digest
        // covers the 48 bytes before it and not itself, and the whole image comes to 48 + 32 + 6 =
        // 86 bytes.
        img.resize(img.size() + 32);
        const auto digest = updater::sha256(std::span(img).first(*image_length));
        std::copy(digest.begin(), digest.end(), img.begin() + static_cast<long>(*image_length));
    }
    img.insert(img.end(), {'m', 'e', 'r', 'g', 'e', 'd'});
    return img;
}

// Byte 2 holds the mode. Byte 3 holds the size in its high half and the frequency in its low half,
// so 2MB/40m was 0x10 and 4MB/80m becomes 0x2F.
TEST(ImageHeader, PatchesModeFrequencySizeAndRecomputesTheDigest) {
    std::size_t length = 0;
    Bytes img = make_image(true, &length);
    const Bytes original = img;
    auto result = esp::patch_image_header(img, "dio", "80m", 4u << 20);
    EXPECT_TRUE(result.changed);
    EXPECT_EQ(img[2], 0x02);
    EXPECT_EQ(img[3], 0x2F);
    EXPECT_THAT(result.notes, ::testing::ElementsAre("Flash parameters set to 0x022f.",
                                                     "SHA digest in image updated."));
    // Recomputed here from the patched bytes. The comparison with the original's stored digest
    // shows that a stale one would have been noticed.
    const auto digest = updater::sha256(std::span(img).first(length));
    EXPECT_TRUE(std::equal(digest.begin(), digest.end(), img.begin() + static_cast<long>(length)));
    EXPECT_FALSE(
        std::equal(digest.begin(), digest.end(), original.begin() + static_cast<long>(length)));
    // Everything after the digest (merged images) is kept.
    EXPECT_TRUE(std::equal(img.end() - 6, img.end(), original.end() - 6));
    // Only bytes 2, 3 and the digest changed.
    for (std::size_t i = 0; i < length; ++i) {
        if (i != 2 && i != 3) {
            EXPECT_EQ(img[i], original[i]) << i;
        }
    }
}

// Byte 23 is 0 here, so the bytes after the checksum belong to the merged data and must not be
// overwritten with a digest. 16MB puts 4 in the high half: 0x4F.
TEST(ImageHeader, WithoutHashByteOnlyTheHeaderChanges) {
    std::size_t length = 0;
    Bytes img = make_image(false, &length);
    Bytes expected = img;
    expected[2] = 0x02;
    expected[3] = 0x4F;
    esp::patch_image_header(img, "dio", "80m", 16u << 20);
    EXPECT_EQ(img, expected);
}

TEST(ImageHeader, DataThatIsNoImageStaysUnchanged) {
    std::size_t length = 0;
    Bytes broken = make_image(true, &length);
    // Changes the lowest length byte from 13 to 255, which runs past the 86 bytes of the image.
    // The end of the image, and so the place of its digest, can then not be found.
    broken[24 + 4] = 0xFF;  // segment longer than the data
    // Blank flash, a header cut off after 3 bytes, and the broken segment: each has to give a
    // single warning and leave even the mode and size bytes alone.
    const Bytes cases[] = {Bytes(64, 0xFF), Bytes{0xE9, 1, 2}, broken};
    for (Bytes data : cases) {
        const Bytes before = data;
        auto result = esp::patch_image_header(data, "dio", "80m", 4u << 20);
        EXPECT_EQ(data, before);
        EXPECT_FALSE(result.changed);
        ASSERT_EQ(result.notes.size(), 1u);
        EXPECT_THAT(result.notes[0], ::testing::StartsWith("Warning: Image at 0x1000"));
    }
}

}  // namespace

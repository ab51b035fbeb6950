/*
 * Reads a page from SANE's test device directly through libsane, as the yardstick for what the
 * bridge delivers. ReadReference opens the device, sets its options through SetDeviceOptions and
 * gathers each frame's parameters and bytes side by side. ReferenceScan::Picture then turns them
 * into one RGB image, whatever the depth and the order of the frames. A whole libsane session,
 * from sane_init to sane_exit, runs inside each read, so it has to be over before another user
 * opens the device.
 */
#include "sane_reference.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <chrono>
#include <cstring>
#include <thread>

namespace {

// Option 0 holds the number of options, itself included, so the search starts at 1. It returns -1
// when no name matches.
int FindOption(SANE_Handle device, const std::string& name) {
    SANE_Int count = 0;
    sane_control_option(device, 0, SANE_ACTION_GET_VALUE, &count, nullptr);
    for (int i = 1; i < count; ++i) {
        const SANE_Option_Descriptor* option = sane_get_option_descriptor(device, i);
        if (option != nullptr && option->name != nullptr && name == option->name) return i;
    }
    return -1;
}

// Returns a sample as 0 to 255. A 16-bit sample, in the machine's byte order, keeps its high byte:
// 0xABCD gives 0xAB. In lineart a set bit is black, highest bit first, so x = 10 is bit 5 of byte
// 1.
int Sample(const SANE_Parameters& frame, const std::vector<unsigned char>& bytes, int x, int y, int channel,
           int channels) {
    const std::size_t row = static_cast<std::size_t>(y) * static_cast<std::size_t>(frame.bytes_per_line);
    if (frame.depth == 16) {
        std::uint16_t value;
        std::memcpy(&value, &bytes[row + 2 * static_cast<std::size_t>(x * channels + channel)], 2);
        return value >> 8;
    }
    if (frame.depth == 8) return bytes[row + static_cast<std::size_t>(x * channels + channel)];
    const bool set = (bytes[row + static_cast<std::size_t>(x) / 8] >> (7 - x % 8)) & 1;
    return set ? 0 : 255;
}

}  // namespace

// Applies the options in order and stops at the first failure, leaving the earlier ones set.
bool SetDeviceOptions(SANE_Handle device, const DeviceOptions& options) {
    for (const auto& [name, text] : options) {
        const int index = FindOption(device, name);
        if (index < 0) {
            ADD_FAILURE() << "the device has no option " << name;
            return false;
        }
        const SANE_Option_Descriptor* option = sane_get_option_descriptor(device, index);
        // Zeroed, with two words to spare, so a string cut to size - 1 stays terminated.
        std::vector<SANE_Word> value(static_cast<std::size_t>(option->size) / sizeof(SANE_Word) + 2, 0);
        switch (option->type) {
        case SANE_TYPE_STRING: std::strncpy(reinterpret_cast<char*>(value.data()), text.c_str(), option->size - 1); break;
        case SANE_TYPE_FIXED: value[0] = SANE_FIX(std::stod(text)); break;
        default: value[0] = std::stoi(text); break;
        }
        const SANE_Status status = sane_control_option(device, index, SANE_ACTION_SET_VALUE, value.data(), nullptr);
        if (status != SANE_STATUS_GOOD) {
            ADD_FAILURE() << "setting " << name << " to " << text << ": " << sane_strstatus(status);
            return false;
        }
    }
    return true;
}

ReferenceScan ReadReference(const DeviceOptions& options) {
    ReferenceScan scan;
    SANE_Int version = 0;
    EXPECT_EQ(sane_init(&version, nullptr), SANE_STATUS_GOOD);
    SANE_Handle device = nullptr;
    EXPECT_EQ(sane_open("test:0", &device), SANE_STATUS_GOOD);
    if (device != nullptr && SetDeviceOptions(device, options)) {
        for (;;) {
            scan.status = sane_start(device);
            if (scan.status != SANE_STATUS_GOOD) break;
            SANE_Parameters frame{};
            sane_get_parameters(device, &frame);
            std::vector<unsigned char> bytes;
            unsigned char chunk[32768];
            SANE_Int got = 0;
            while ((scan.status = sane_read(device, chunk, sizeof chunk, &got)) == SANE_STATUS_GOOD) {
                bytes.insert(bytes.end(), chunk, chunk + got);
            }
            scan.frames.push_back(frame);
            scan.bytes.push_back(std::move(bytes));
            // SANE_STATUS_EOF is the normal end of a frame, turned into GOOD below. Any other
            // status ends the scan, with the partial frame kept.
            if (scan.status != SANE_STATUS_EOF) break;
            scan.status = SANE_STATUS_GOOD;
            if (frame.last_frame) break;
        }
        // libsane cancels its reader thread asynchronously; one caught while it winds down
        // leaves malloc's lock held. Let it finish first, as the bridge does.
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        sane_cancel(device);
        sane_close(device);
    }
    sane_exit();
    return scan;
}

QImage ReferenceScan::Picture() const {
    if (frames.empty() || frames[0].bytes_per_line <= 0) return {};
    const SANE_Parameters& first = frames[0];
    const int width = first.pixels_per_line;
    // Taken from the bytes received, because a hand scanner announces -1 lines. An incomplete last
    // row is dropped.
    const int height = static_cast<int>(bytes[0].size() / static_cast<std::size_t>(first.bytes_per_line));
    QImage picture(width, height, QImage::Format_RGB32);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            int rgb[3] = {0, 0, 0};
            if (first.format == SANE_FRAME_GRAY) {
                rgb[0] = rgb[1] = rgb[2] = Sample(first, bytes[0], x, y, 0, 1);
            } else if (first.format == SANE_FRAME_RGB) {
                for (int c = 0; c < 3; ++c) rgb[c] = Sample(first, bytes[0], x, y, c, 3);
            } else {
                for (std::size_t f = 0; f < frames.size(); ++f) {
                    // The format names the channel, so three passes may come in any order.
                    const int channel = frames[f].format - SANE_FRAME_RED;
                    if (channel >= 0 && channel < 3) rgb[channel] = Sample(frames[f], bytes[f], x, y, 0, 1);
                }
            }
            picture.setPixel(x, y, qRgb(rgb[0], rgb[1], rgb[2]));
        }
    }
    return picture;
}

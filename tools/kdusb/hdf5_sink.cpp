// SPDX-License-Identifier: MIT
// The HDF5 file of one device: its datasets and attributes (hdf5_device.h) in
// the root group, growing with every block, the scan's settings written at
// creation and its outcome at the end.
// Until the end is written the file says end "incomplete", so a file left by
// a killed process is never taken for a whole one. The file as a whole (its
// creation, SWMR, the room kept on the disk) is hdf5_file.h's.
//
// The file is made under a hidden name beside its path and takes the path
// once it is created whole (output_file.h), so that a reader still holding an
// old file at the path, or a failed create, leaves that file as it was.
#include <hdf5.h>

#include <KD_USB2.h>

#include <memory>
#include <string>

#include "failure.h"
#include "hdf5_device.h"
#include "hdf5_file.h"
#include "sample_sink.h"

namespace kdusb {

using kdhost::Failure;

namespace {

constexpr H5Z_filter_t kLzfFilter = 32000;  // the LZF filter's registered id (h5py has it built in)

class Hdf5Sink final : public SampleSink {
public:
    Hdf5Sink(const std::string &path, const ScanSettings &s, bool replace) : file_(path, replace), tagged_(s.tagged)
    {
        try {
            device_ = std::make_unique<Hdf5DeviceWriter>(file_.id(), s, path, file_.status());  // the root group
            file_.noteFailure();
            file_.publish();  // every object exists now: from here readers may follow the file
        } catch (...) {
            close();
            throw;
        }
    }

    ~Hdf5Sink() override { close(); }

    void write(const SampleBlock &block) override
    {
        if (!failed() && file_.haveRoom(block.raw.size() * Hdf5DeviceWriter::bytesPerSample(tagged_))) {
            device_->append(block);
            file_.noteFailure();
            file_.flushWhenDue();
        }
        failed();
    }

    void setTimeOffset(double seconds) override
    {
        writeAttribute(file_.id(), "time_offset_s", H5T_NATIVE_DOUBLE, H5T_IEEE_F64LE, &seconds, file_.status());
        file_.noteFailure();
    }

    void finish(const ScanClose &c) override
    {
        // One short of room ends whole, with what it holds; a broken file keeps its end "incomplete".
        device_->finish(c, file_.failure().empty() ? c.samples : device_->samples());
        file_.noteFailure();
        close();
        if (failed()) throw Failure(failure());
    }

private:
    // The file's failure is the sink's.
    bool failed()
    {
        if (!file_.failure().empty()) fail(file_.failure());
        return !failure().empty();
    }

    void close()
    {
        if (device_ && !device_->close()) file_.fail("writing " + file_.path() + " failed (HDF5)");
        device_.reset();
        file_.close();
    }

    Hdf5File file_;
    bool tagged_;
    std::unique_ptr<Hdf5DeviceWriter> device_;
};

}  // namespace

std::unique_ptr<SampleSink> makeHdf5Sink(const std::string &path, const ScanSettings &settings, bool replace)
{
    return std::make_unique<Hdf5Sink>(path, settings, replace);
}

bool hdf5HasFilter(const std::string &name)
{
    keepHdf5FromCleaningUpAtExit();
    H5Eset_auto2(H5E_DEFAULT, nullptr, nullptr);
    const H5Z_filter_t filter = name == "gzip" ? H5Z_FILTER_DEFLATE : name == "lzf" ? kLzfFilter : H5Z_FILTER_ERROR;
    if (filter == H5Z_FILTER_ERROR) return false;
    unsigned flags = 0;
    return H5Zfilter_avail(filter) > 0 && H5Zget_filter_info(filter, &flags) >= 0 &&
           (flags & H5Z_FILTER_CONFIG_ENCODE_ENABLED) != 0;
}

}  // namespace kdusb

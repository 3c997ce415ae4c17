// SPDX-License-Identifier: MIT
// The HDF5 file of a scan of several devices: a group per device, each
// written as a file of one device's root is (hdf5_device.h), by that device's
// reader thread; the file's HDF5 calls are made one at a time, under its lock.
#include <hdf5.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "failure.h"
#include "file_layout.h"
#include "hdf5_device.h"
#include "hdf5_file.h"
#include "sample_sink.h"

namespace kdusb {

using kdhost::Failure;

namespace {

// What the devices' sinks share: the file, its lock, and how many still write.
struct SharedFile {
    SharedFile(const std::string &path, bool replace) : file(path, replace) {}
    std::mutex lock;
    Hdf5File file;
    std::size_t writing = 0;
};

// The root's attribute `devices`: the groups' names in order, variable-length UTF-8 text.
void writeNames(hid_t root, const std::vector<std::string> &names, Hdf5Status &status)
{
    const hid_t type = H5Tcopy(H5T_C_S1);
    H5Tset_size(type, H5T_VARIABLE);
    H5Tset_cset(type, H5T_CSET_UTF8);
    std::vector<const char *> texts;
    for (const std::string &n : names) texts.push_back(n.c_str());
    const hsize_t count = texts.size();
    const hid_t space = H5Screate_simple(1, &count, nullptr);
    const hid_t a = H5Acreate2(root, "devices", type, space, H5P_DEFAULT, H5P_DEFAULT);
    status.check([&] { return a < 0 ? herr_t{-1} : H5Awrite(a, type, texts.data()); });
    if (a >= 0) H5Aclose(a);
    H5Sclose(space);
    H5Tclose(type);
}

class DeviceGroupSink final : public SampleSink {
public:
    DeviceGroupSink(std::shared_ptr<SharedFile> shared, hid_t group, const ScanSettings &s)
        : shared_(std::move(shared)), group_(group), tagged_(s.tagged),
          writer_(std::make_unique<Hdf5DeviceWriter>(group, s, shared_->file.path(), shared_->file.status()))
    {
        ++shared_->writing;
    }

    ~DeviceGroupSink() override
    {
        const std::lock_guard<std::mutex> hold(shared_->lock);
        closeGroup();
    }

    void write(const SampleBlock &block) override
    {
        const std::lock_guard<std::mutex> hold(shared_->lock);
        Hdf5File &file = shared_->file;
        if (writer_ && file.failure().empty() &&
            file.haveRoom(block.raw.size() * Hdf5DeviceWriter::bytesPerSample(tagged_))) {
            writer_->append(block);
            file.noteFailure();
            file.flushWhenDue();
        }
        if (!file.failure().empty()) fail(file.failure());
    }

    void setTimeOffset(double seconds) override
    {
        const std::lock_guard<std::mutex> hold(shared_->lock);
        writeAttribute(group_, "time_offset_s", H5T_NATIVE_DOUBLE, H5T_IEEE_F64LE, &seconds, shared_->file.status());
        shared_->file.noteFailure();
    }

    void finish(const ScanClose &c) override
    {
        const std::lock_guard<std::mutex> hold(shared_->lock);
        Hdf5File &file = shared_->file;
        if (writer_) {
            // One short of room ends whole, with what it holds; a broken file keeps its ends "incomplete".
            writer_->finish(c, file.failure().empty() ? c.samples : writer_->samples());
            file.noteFailure();
        }
        closeGroup();
        if (!file.failure().empty()) fail(file.failure());
        if (!failure().empty()) throw Failure(failure());
    }

private:
    // Under the lock: this device's datasets and group, and the file after the last device.
    void closeGroup()
    {
        if (!writer_) return;
        Hdf5File &file = shared_->file;
        if (!writer_->close()) file.fail("writing " + file.path() + " failed (HDF5)");
        writer_.reset();
        if (H5Gclose(group_) < 0) file.fail("writing " + file.path() + " failed (HDF5)");
        if (--shared_->writing == 0) file.close();
    }

    std::shared_ptr<SharedFile> shared_;
    hid_t group_;
    bool tagged_;
    std::unique_ptr<Hdf5DeviceWriter> writer_;
};

}  // namespace

std::vector<std::unique_ptr<SampleSink>> makeHdf5RunSinks(const std::string &path,
                                                          const std::vector<std::string> &names,
                                                          const std::vector<ScanSettings> &settings, bool replace)
{
    auto shared = std::make_shared<SharedFile>(path, replace);
    Hdf5File &file = shared->file;
    std::vector<std::unique_ptr<SampleSink>> sinks;
    const int version = kdhost::kFileLayoutVersion;
    writeNames(file.id(), names, file.status());
    writeAttribute(file.id(), "layout_version", H5T_NATIVE_INT, H5T_STD_I32LE, &version, file.status());
    for (std::size_t i = 0; i < names.size(); ++i) {
        const hid_t group = H5Gcreate2(file.id(), names[i].c_str(), H5P_DEFAULT, H5P_DEFAULT, H5P_DEFAULT);
        if (group < 0) throw Failure("cannot create the group '" + names[i] + "' in " + path + " (HDF5)");
        try {
            sinks.push_back(std::make_unique<DeviceGroupSink>(shared, group, settings[i]));
        } catch (...) {
            H5Gclose(group);
            throw;
        }
    }
    file.noteFailure();
    file.publish();  // every object exists now: from here readers may follow the file
    return sinks;
}

}  // namespace kdusb

// SPDX-License-Identifier: MIT
#include "device_state.h"

#include <pthread.h>

#include <algorithm>
#include <vector>

namespace kd {

namespace {

// Decides which device's state a thread works on and keeps the list of all states for fork(). A
// UseDevice sets this pointer for its lifetime and dev() reads it, falling back to the exported
// variables' device when it is null. Both constructors enroll their state in the list and the
// destructor takes it out, so the fork handlers reach every state that exists.
thread_local DeviceState *t_device = nullptr;

// Every device that exists, for fork().
std::mutex g_devicesLock;
std::vector<DeviceState *> &devices()
{
    static auto *all = new std::vector<DeviceState *>;  // never destroyed: streams may run at exit
    return *all;
}

// Takes the list lock before the claim locks, so no state can be enrolled or removed until both
// sides of the fork have released them.
void lockBeforeFork()
{
    g_devicesLock.lock();
    for (DeviceState *d : devices()) d->claimLock.lock();
}

void unlockInParent()
{
    for (DeviceState *d : devices()) d->claimLock.unlock();
    g_devicesLock.unlock();
}

// The forking thread took these locks and is the one that lives on in the child, so it can release
// them here.
void forsakeInChild()
{
    for (DeviceState *d : devices()) {
        d->claimLock.unlock();
        forsakeParentsScan(*d);
        forsakeParentsStream(*d);
    }
    g_devicesLock.unlock();
}

void enroll(DeviceState *d)
{
    // The static registers the handlers once, with the first state. A second registration would
    // make lockBeforeFork run twice and block on a lock it already holds.
    static const bool handlers = pthread_atfork(lockBeforeFork, unlockInParent, forsakeInChild) == 0;
    (void)handlers;
    const std::lock_guard lock(g_devicesLock);
    devices().push_back(d);
}

}  // namespace

DeviceState::DeviceState()
    : str_tx(::str_tx), dataOut(::dataOut), iLenIn(::iLenIn), iLenOut(::iLenOut), iRetCode(::iRetCode),
      iErr(::iErr), bDBG(::bDBG), fSignedOn(::fSignedOn), hDevice_global(::hDevice_global),
      dblActualRate(::dblActualRate), dblDevActualRate(::dblDevActualRate), usDeviceID(::usDeviceID),
      bSingleChanScanChan(::bSingleChanScanChan), scanStruct(::scanStruct),
      scan_read_callback_struct(::scan_read_callback_struct), fContinuousScan(::fContinuousScan),
      fTimedScan(::fTimedScan), fScanSeconds(::fScanSeconds), fScanMinutes(::fScanMinutes),
      fScanHours(::fScanHours), fContScanDone(::fContScanDone), uiScanSeconds(::uiScanSeconds),
      uiScanMinutes(::uiScanMinutes), uiScanHours(::uiScanHours), dblDataRate(::dblDataRate),
      fScanThreadWait(::fScanThreadWait), fUSB_ERROR(::fUSB_ERROR), fPossibleScanPower_Err(::fPossibleScanPower_Err),
      fPossibleScanUSB_Err(::fPossibleScanUSB_Err), fBadScanEnd(::fBadScanEnd),
      fEndScanTokenSent(::fEndScanTokenSent), fGotCorrectEndScanCodes(::fGotCorrectEndScanCodes),
      aEndScanCodes(::aEndScanCodes), paEndScanCodes(::paEndScanCodes), bCurrentCall(::bCurrentCall)
{
    enroll(this);
}

// Binds references and copies nothing, so v must outlive this state.
DeviceState::DeviceState(DeviceVariables &v)
    : str_tx(v.str_tx), dataOut(v.dataOut), iLenIn(v.iLenIn), iLenOut(v.iLenOut), iRetCode(v.iRetCode),
      iErr(v.iErr), bDBG(v.bDBG), fSignedOn(v.fSignedOn), hDevice_global(v.hDevice_global),
      dblActualRate(v.dblActualRate), dblDevActualRate(v.dblDevActualRate), usDeviceID(v.usDeviceID),
      bSingleChanScanChan(v.bSingleChanScanChan), scanStruct(v.scanStruct),
      scan_read_callback_struct(v.scan_read_callback_struct), fContinuousScan(v.fContinuousScan),
      fTimedScan(v.fTimedScan), fScanSeconds(v.fScanSeconds), fScanMinutes(v.fScanMinutes),
      fScanHours(v.fScanHours), fContScanDone(v.fContScanDone), uiScanSeconds(v.uiScanSeconds),
      uiScanMinutes(v.uiScanMinutes), uiScanHours(v.uiScanHours), dblDataRate(v.dblDataRate),
      fScanThreadWait(v.fScanThreadWait), fUSB_ERROR(v.fUSB_ERROR), fPossibleScanPower_Err(v.fPossibleScanPower_Err),
      fPossibleScanUSB_Err(v.fPossibleScanUSB_Err), fBadScanEnd(v.fBadScanEnd),
      fEndScanTokenSent(v.fEndScanTokenSent), fGotCorrectEndScanCodes(v.fGotCorrectEndScanCodes),
      aEndScanCodes(v.aEndScanCodes), paEndScanCodes(v.paEndScanCodes), bCurrentCall(v.bCurrentCall)
{
    enroll(this);
}

DeviceState::~DeviceState()
{
    // Comes before the list lock is taken, because it joins a thread and would otherwise hold up
    // forks and new devices meanwhile.
    deleteStream(*this);
    const std::lock_guard lock(g_devicesLock);
    auto &all = devices();
    all.erase(std::remove(all.begin(), all.end(), this), all.end());
}

DeviceState &exportedDevice()
{
    static auto *exported = new DeviceState;  // never destroyed: a host's scan may run at exit
    return *exported;
}

DeviceState &dev()
{
    return t_device ? *t_device : exportedDevice();
}

// Keeps the previous pointer so that uses can nest; they must end in reverse order, on the thread
// that made them.
UseDevice::UseDevice(DeviceState &device) : previous_(t_device)
{
    t_device = &device;
}

UseDevice::~UseDevice()
{
    t_device = previous_;
}

}  // namespace kd

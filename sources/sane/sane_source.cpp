#include "sane_source.h"

#include "sane_dialog.h"
#include "sane_page.h"
#include "sane_settings.h"

#include "protocol/twain_names.h"
#include "platform/windows/standin.h"

#include <QApplication>

#include <chrono>
#include <cmath>
#include <thread>

namespace {

TW_IDENTITY BridgeIdentity(TW_UINT32 id) {
    return SourceIdentity(id, {"SANE Bridge 1.0", "SANE", "SANE Bridge", DG_CONTROL | DG_IMAGE});
}

bool HasWidgetApplication() { return qobject_cast<QApplication*>(QCoreApplication::instance()) != nullptr; }

TW_FIX32 Fix32(int value) { return TW_FIX32{static_cast<TW_INT16>(value), 0}; }

TW_INT16 PixelTypeOf(const DibShape& shape) {
    if (shape.bitsPerPixel == 1) return TWPT_BW;
    return shape.bitsPerPixel == 8 ? TWPT_GRAY : TWPT_RGB;
}

QString Pages(int count) { return count == 1 ? QStringLiteral("1 page") : QStringLiteral("%1 pages").arg(count); }

QString Words(const std::string& text) { return QString::fromStdString(text); }

QString ConditionName(TW_UINT16 condition) {
    const std::string name = twain_names::ConditionCode(condition);
    return name.empty() ? QString::number(condition) : QString::fromStdString(name);
}

}  // namespace

SaneSource::~SaneSource() {
    // Unloaded with a device still open (the manager went first): let the device go.
    CloseDevice();
    if (saneReady_) sane_exit();
}

TW_UINT16 SaneSource::Answer(const TwainAnswer& answer) {
    condition_ = answer.condition;
    return answer.returnCode;
}

// SANE starts here, not when the library is loaded: listing sources must stay fast and must
// never wake a device.
TW_UINT16 SaneSource::Identity(pTW_IDENTITY origin, TW_UINT16 msg, TW_MEMREF data) {
    if (data == nullptr) return Fail(TWCC_BADVALUE);
    auto* identity = static_cast<pTW_IDENTITY>(data);
    switch (msg) {
    case MSG_GET: *identity = BridgeIdentity(id_); return TWRC_SUCCESS;
    case MSG_OPENDS: {
        if (state_ != 0) return Fail(TWCC_MAXCONNECTIONS);
        SANE_Int version = 0;
        if (sane_init(&version, nullptr) != SANE_STATUS_GOOD) return Fail(TWCC_BUMMER);
        saneReady_ = true;
        id_ = identity->Id;
        application_ = origin != nullptr ? *origin : TW_IDENTITY{};
        transferCount_ = -1;
        state_ = 4;
        return TWRC_SUCCESS;
    }
    case MSG_CLOSEDS:
        if (state_ != 4) return Fail(TWCC_SEQERROR);
        CloseDialog();
        CloseDevice();
        sane_exit();
        saneReady_ = false;
        state_ = 0;
        id_ = 0;
        return TWRC_SUCCESS;
    default: return Fail(TWCC_BADPROTOCOL);
    }
}

TW_UINT16 SaneSource::Capability(TW_UINT16 msg, TW_MEMREF data) {
    if (data == nullptr) return Fail(TWCC_BADVALUE);
    auto& capability = *static_cast<TW_CAPABILITY*>(data);
    if (capability.Cap != CAP_XFERCOUNT) return Fail(TWCC_CAPUNSUPPORTED);
    TW_INT16 value = transferCount_;
    switch (msg) {
    case MSG_GET:
    case MSG_GETCURRENT: break;
    case MSG_GETDEFAULT: value = -1; break;
    case MSG_RESET:
        if (state_ != 4) return Fail(TWCC_SEQERROR);
        transferCount_ = value = -1;
        break;
    case MSG_SET:
        if (state_ != 4) return Fail(TWCC_SEQERROR);
        return TakeTransferCount(capability, transferCount_);
    default: return Fail(TWCC_CAPBADOPERATION);
    }
    return HandOverTransferCount(capability, value);
}

TW_UINT16 SaneSource::UserInterface(TW_UINT16 msg, TW_MEMREF data) {
    switch (msg) {
    case MSG_ENABLEDS:
        if (state_ != 4) return Fail(TWCC_SEQERROR);
        if (data == nullptr) return Fail(TWCC_BADVALUE);
        return Enable(*static_cast<const TW_USERINTERFACE*>(data));
    case MSG_DISABLEDS:
        if (state_ != 5) return Fail(TWCC_SEQERROR);
        CloseDialog();
        StopScan();
        CloseDevice();
        closeRequested_ = false;
        state_ = 4;
        return TWRC_SUCCESS;
    default: return Fail(TWCC_BADPROTOCOL);
    }
}

TW_UINT16 SaneSource::Enable(const TW_USERINTERFACE& ui) {
    // Without a window to post to, the application would never hear from the source.
    auto parent = static_cast<HWND>(ui.hParent);
    if (!IsWindow(parent)) return Fail(TWCC_BADVALUE);
    if (ui.ShowUI != 0 && !HasWidgetApplication()) return Fail(TWCC_BUMMER);

    QString name = LoadLastDevice();
    const SANE_Device** devices = nullptr;
    if (name.isEmpty() && sane_get_devices(&devices, SANE_FALSE) == SANE_STATUS_GOOD && devices != nullptr &&
        devices[0] != nullptr) {
        name = QString::fromUtf8(devices[0]->name);
    }
    if (name.isEmpty()) {
        deviceProblem_ = QStringLiteral("No scanner was found. Connect one and install its SANE backend.");
    } else {
        OpenDevice(name);
    }
    if (ui.ShowUI == 0) {
        // Nobody could choose another device or mend the settings: refuse at once.
        if (device_ == nullptr) return Fail(TWCC_CHECKDEVICEONLINE);
        if (!FormatProblem().isEmpty()) {
            CloseDevice();
            return Fail(TWCC_BADVALUE);
        }
    }
    parent_ = parent;
    showUI_ = ui.ShowUI != 0;
    closeRequested_ = false;
    state_ = 5;
    if (showUI_) {
        ShowDialog();
    } else {
        StartScan();
    }
    return TWRC_SUCCESS;
}

TW_UINT16 SaneSource::Event(TW_MEMREF data) {
    if (data == nullptr) return Fail(TWCC_BADVALUE);
    auto& event = *static_cast<TW_EVENT*>(data);
    event.TWMessage = MSG_NULL;
    const auto* msg = static_cast<const MSG*>(event.pEvent);
    const bool ours = msg != nullptr && msg->message == kSaneBridgeNotification && msg->hwnd == parent_ &&
                      static_cast<TW_UINT32>(msg->lParam) == id_;
    if (!ours) return TWRC_NOTDSEVENT;
    // A notification overtaken by events (the scan dropped, the source disabled) says nothing.
    if (msg->wParam == MSG_XFERREADY && state_ == 5 && scanning_) {
        state_ = 6;
        event.TWMessage = MSG_XFERREADY;
    } else if (msg->wParam == MSG_CLOSEDSREQ && closeRequested_) {
        event.TWMessage = MSG_CLOSEDSREQ;
    }
    return TWRC_DSEVENT;
}

TW_UINT16 SaneSource::PendingTransfers(TW_UINT16 msg, TW_MEMREF data) {
    if (data == nullptr) return Fail(TWCC_BADVALUE);
    auto& pending = *static_cast<TW_PENDINGXFERS*>(data);
    switch (msg) {
    case MSG_GET: break;
    case MSG_ENDXFER:
        if (state_ != 6 && state_ != 7) return Fail(TWCC_SEQERROR);
        state_ = 6;
        if (broken_) {
            pending_ = 0;
        } else if (pending_ > 0) {
            --pending_;
        }
        if (pending_ != 0 && feeder_ && !NextFeederPage()) pending_ = 0;
        break;
    case MSG_RESET:
        if (state_ != 6) return Fail(TWCC_SEQERROR);
        pending_ = 0;
        break;
    default: return Fail(TWCC_BADPROTOCOL);
    }
    pending.Count = static_cast<TW_UINT16>(pending_);  // -1 reads 0xFFFF: more, how many unknown
    pending.EOJ = 0;
    if (msg != MSG_GET && pending_ == 0) FinishScan();
    return TWRC_SUCCESS;
}

TW_UINT16 SaneSource::ImageInfo(TW_MEMREF data) {
    if (state_ != 6 && state_ != 7) return Fail(TWCC_SEQERROR);
    if (data == nullptr) return Fail(TWCC_BADVALUE);
    if (!StartPage()) {
        const TwainAnswer answer = AnswerFor(PageProblem::Sane, startFailure_);
        // Image information cannot be cancelled; a cancelled start is an operation that failed.
        return Fail(answer.returnCode == TWRC_CANCEL ? TWCC_OPERATIONERROR : answer.condition);
    }
    const DibShape shape = ShapeOf(page_);
    const int dpi = dotsPerInch_;
    TW_IMAGEINFO info{};
    info.XResolution = Fix32(dpi);
    info.YResolution = Fix32(dpi);
    info.ImageWidth = page_.pixels_per_line;
    info.ImageLength = page_.lines;  // -1 when the device learns the length only as it scans
    info.SamplesPerPixel = static_cast<TW_INT16>(shape.samplesPerPixel);
    for (int i = 0; i < shape.samplesPerPixel; ++i) info.BitsPerSample[i] = static_cast<TW_INT16>(shape.bitsPerSample);
    info.BitsPerPixel = static_cast<TW_INT16>(shape.bitsPerPixel);
    info.Planar = 0;
    info.PixelType = PixelTypeOf(shape);
    info.Compression = 0;  // TWCP_NONE
    *static_cast<TW_IMAGEINFO*>(data) = info;
    return TWRC_SUCCESS;
}

TW_UINT16 SaneSource::NativeTransfer(TW_MEMREF data) {
    if (state_ != 6) return Fail(TWCC_SEQERROR);
    if (data == nullptr) return Fail(TWCC_BADVALUE);
    PageResult result;
    if (StartPage()) {
        result = ReadPage(device_, page_, dotsPerInch_);
    } else {
        result.problem = PageProblem::Sane;
        result.status = startFailure_;
    }
    pageStarted_ = false;
    if (!result.ok()) {
        broken_ = true;
        const TwainAnswer answer = AnswerFor(result.problem, result.status);
        SetStatus(QStringLiteral("Page %1 was not delivered: %2 (%3). What had been read of it was dropped.")
                      .arg(transferred_ + 1)
                      .arg(Words(DescribeProblem(result.problem, result.status)),
                           answer.returnCode == TWRC_CANCEL ? QStringLiteral("TWRC_CANCEL")
                                                            : ConditionName(answer.condition)));
        if (answer.returnCode == TWRC_CANCEL) state_ = 7;
        return Answer(answer);
    }
    *static_cast<TW_HANDLE*>(data) = result.dib;
    ++transferred_;
    state_ = 7;
    return TWRC_XFERDONE;
}

bool SaneSource::OpenDevice(const QString& name) {
    CloseDevice();
    deviceName_ = name;
    const SANE_Status status = sane_open(name.toUtf8().constData(), &device_);
    if (status != SANE_STATUS_GOOD) {
        device_ = nullptr;
        deviceProblem_ = QStringLiteral("The device %1 could not be opened: %2.").arg(name, QString::fromUtf8(sane_strstatus(status)));
        return false;
    }
    deviceProblem_.clear();
    sane_options::Apply(device_, LoadDeviceOptions(name));
    return true;
}

void SaneSource::CloseDevice() {
    if (device_ == nullptr) return;
    Settle();
    sane_close(device_);
    device_ = nullptr;
    scanning_ = false;
    pageStarted_ = false;
}

// A scan ends with sane_cancel, but not at once: libsane's reader threads (the test backend's
// among them) are cancelled asynchronously, and one caught while it winds down, inside free(),
// keeps malloc's lock for ever and hangs the application. The cancel waits for the next scan,
// edit or disable, and at least a moment after the scan ended.
void SaneSource::Settle() {
    if (!cancelDue_ || device_ == nullptr) return;
    cancelDue_ = false;
    std::this_thread::sleep_until(scanEnded_ + std::chrono::milliseconds(20));
    sane_cancel(device_);
}

QString SaneSource::FormatProblem() {
    if (device_ == nullptr) return deviceProblem_;
    SANE_Parameters parameters{};
    const SANE_Status status = sane_get_parameters(device_, &parameters);
    if (status != SANE_STATUS_GOOD) {
        return QStringLiteral("The device does not describe its image: %1.").arg(QString::fromUtf8(sane_strstatus(status)));
    }
    const std::string refusal = DibRefusal(parameters);
    if (refusal.empty()) return {};
    return QStringLiteral("Cannot scan with these settings: %1.").arg(Words(refusal));
}

bool SaneSource::UsesFeeder() {
    const int index = sane_options::Find(device_, SANE_NAME_SCAN_SOURCE);
    if (index < 0) return false;
    const QString source = sane_options::ValueText(device_, index);
    return source.contains(QLatin1String("feeder"), Qt::CaseInsensitive) ||
           source.contains(QLatin1String("ADF"), Qt::CaseInsensitive);
}

void SaneSource::StartScan() {
    if (state_ != 5 || scanning_ || device_ == nullptr) return;
    Settle();
    const QString problem = FormatProblem();
    if (!problem.isEmpty()) {
        SetStatus(problem);
        UpdateDialog();
        return;
    }
    // Devices refuse to show their options while they scan: read what the pages need first.
    feeder_ = UsesFeeder();
    dotsPerInch_ = sane_options::Resolution(device_);
    const bool limited = transferCount_ > 0;
    pending_ = feeder_ ? (limited ? transferCount_ : -1) : 1;
    transferred_ = 0;
    broken_ = false;
    pageStarted_ = false;
    startFailure_ = SANE_STATUS_GOOD;
    scanning_ = true;
    UpdateDialog();
    SetStatus(feeder_ ? QStringLiteral("Waiting for %1 to take the pages in the feeder\u2026").arg(ApplicationName())
                      : QStringLiteral("Waiting for %1 to take the page\u2026").arg(ApplicationName()));
    Post(MSG_XFERREADY);
}

bool SaneSource::StartPage() {
    if (pageStarted_) return true;
    if (startFailure_ != SANE_STATUS_GOOD) return false;
    startFailure_ = sane_start(device_);
    if (startFailure_ == SANE_STATUS_GOOD) startFailure_ = sane_get_parameters(device_, &page_);
    if (startFailure_ == SANE_STATUS_GOOD) {
        pageStarted_ = true;
        return true;
    }
    broken_ = true;
    SetStatus(QStringLiteral("The scan could not start: %1.").arg(Words(DescribeProblem(PageProblem::Sane, startFailure_))));
    return false;
}

// Only a started page tells whether the feeder holds one; an empty feeder ends the pending
// transfers rather than failing one.
bool SaneSource::NextFeederPage() {
    const SANE_Status status = sane_start(device_);
    if (status == SANE_STATUS_NO_DOCS) return false;
    if (status == SANE_STATUS_GOOD && sane_get_parameters(device_, &page_) == SANE_STATUS_GOOD) {
        pageStarted_ = true;
        return true;
    }
    // Another failure belongs to the next transfer, which reports it.
    startFailure_ = status == SANE_STATUS_GOOD ? SANE_STATUS_IO_ERROR : status;
    return true;
}

void SaneSource::StopScan() {
    if (scanning_) {
        cancelDue_ = true;
        scanEnded_ = std::chrono::steady_clock::now();
    }
    scanning_ = false;
    pageStarted_ = false;
    pending_ = 0;
}

void SaneSource::FinishScan() {
    const bool failed = broken_;
    StopScan();
    state_ = 5;
    UpdateDialog();
    if (!failed) SetStatus(QStringLiteral("%1 took %2.").arg(ApplicationName(), Pages(transferred_)));
    // Without its dialog nobody could press Close: the source asks by itself, as sources do.
    if (!showUI_) AskToClose();
}

void SaneSource::AskToClose() {
    closeRequested_ = true;
    Post(MSG_CLOSEDSREQ);
}

void SaneSource::Post(TW_UINT16 message) {
    PostMessageA(parent_, kSaneBridgeNotification, message, static_cast<LPARAM>(id_));
}

void SaneSource::ChooseDevice(const QString& name) {
    if (scanning_ || (name == deviceName_ && device_ != nullptr)) return;
    Settle();
    if (OpenDevice(name)) SaveLastDevice(name);
    if (dialog_) dialog_->ShowDevice(device_);
    UpdateDialog();
}

void SaneSource::EditOption(int index, const QString& text) {
    if (device_ == nullptr || scanning_) return;
    Settle();
    const SANE_Status status = sane_options::SetValueText(device_, index, text, nullptr);
    if (status != SANE_STATUS_GOOD) {
        const SANE_Option_Descriptor* option = sane_options::Descriptor(device_, index);
        SetStatus(QStringLiteral("The device refused %1: %2.")
                      .arg(QString::fromUtf8(option != nullptr && option->title != nullptr ? option->title : "the value"),
                           QString::fromUtf8(sane_strstatus(status))));
        return;
    }
    SaveDeviceOptions(deviceName_, sane_options::CurrentValues(device_));
    SetStatus(QString());
    UpdateDialog();
}

void SaneSource::ShowDialog() {
    SaneDialog::Actions actions;
    actions.scan = [this] { StartScan(); };
    actions.close = [this] { AskToClose(); };
    actions.chooseDevice = [this](const QString& name) { ChooseDevice(name); };
    actions.editOption = [this](int index, const QString& text) { EditOption(index, text); };
    dialog_ = new SaneDialog(static_cast<QWidget*>(StandIn_ToolkitWidget(parent_)), std::move(actions));
    dialog_->ShowDevices(deviceName_);
    dialog_->ShowDevice(device_);
    UpdateDialog();
    dialog_->show();
    dialog_->raise();
    dialog_->activateWindow();
}

// At once, not later: the library may be unloaded before a deferred delete would run.
void SaneSource::CloseDialog() { delete dialog_.data(); }

void SaneSource::UpdateDialog() {
    if (!dialog_) return;
    const QString problem = scanning_ ? QString() : FormatProblem();
    dialog_->SetProblem(problem);
    dialog_->SetScanEnabled(device_ != nullptr && !scanning_ && problem.isEmpty());
    dialog_->SetOptionsEnabled(!scanning_);
}

void SaneSource::SetStatus(const QString& text) {
    if (dialog_) dialog_->SetStatus(text);
}

QString SaneSource::ApplicationName() const {
    const std::string productName = twain_names::ProductName(application_);
    const QString name = QString::fromLocal8Bit(productName.data(), static_cast<qsizetype>(productName.size()));
    return name.isEmpty() ? QStringLiteral("the application") : name;
}

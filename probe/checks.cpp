#include "probe/checks.h"

namespace probe {

const char* VerdictName(Verdict verdict) {
    switch (verdict) {
    case Verdict::Passed: return "passed";
    case Verdict::Failed: return "failed";
    case Verdict::NotApplicable: return "n/a";
    case Verdict::Warning: return "warning";
    }
    return "?";
}

// The references name the chapter and section of the TWAIN 2.x standard (2.4 numbering).
const std::vector<CheckInfo>& Catalogue() {
    static const std::vector<CheckInfo> checks = {
        {"identity.fields",
         "The source's identity names its manufacturer, product family and product, and a version.",
         "ch. 8, TW_IDENTITY; ch. 7, DG_CONTROL / DAT_IDENTITY / MSG_OPENDS"},
        {"identity.protocol",
         "The source reports a protocol version of 1.x or 2.x and the groups it supports (DG_CONTROL and "
         "DG_IMAGE); a source that claims TWAIN 2 sets DF_DS2.",
         "ch. 8, TW_IDENTITY (ProtocolMajor, SupportedGroups); ch. 4, 'Memory Management in TWAIN 2.0 and "
         "Higher' (DF_DS2)"},
        {"caps.supported",
         "CAP_SUPPORTEDCAPS answers MSG_GET with a TWON_ARRAY of TWTY_UINT16, each capability once.",
         "ch. 10, CAP_SUPPORTEDCAPS"},
        {"caps.mandatory",
         "Every capability the standard makes mandatory for a source is listed in CAP_SUPPORTEDCAPS.",
         "ch. 5, 'Requirements to be a TWAIN-Compliant Source' (capabilities)"},
        {"caps.querysupport",
         "MSG_QUERYSUPPORT answers for every listed capability with a TW_ONEVALUE of TWTY_INT32 (required "
         "of a TWAIN 2 source).",
         "ch. 7, DG_CONTROL / DAT_CAPABILITY / MSG_QUERYSUPPORT"},
        {"caps.get",
         "Every listed capability answers MSG_GET, MSG_GETCURRENT and MSG_GETDEFAULT in the containers and "
         "item type the standard names, and MSG_GET's allowed values hold the current one.",
         "ch. 7, DAT_CAPABILITY MSG_GET, MSG_GETCURRENT, MSG_GETDEFAULT; ch. 10, each capability's "
         "'Values' and containers"},
        {"caps.set",
         "Every value MSG_GET allows can be set with MSG_SET and reads back with MSG_GETCURRENT "
         "(TWRC_CHECKSTATUS: read back whatever the source chose).",
         "ch. 7, DG_CONTROL / DAT_CAPABILITY / MSG_SET"},
        {"caps.reset",
         "MSG_RESET of a settable capability gives back its default, as MSG_GETDEFAULT reports it.",
         "ch. 7, DG_CONTROL / DAT_CAPABILITY / MSG_RESET"},
        {"caps.resetall",
         "MSG_RESETALL returns every capability to its default (TWAIN 2 sources).",
         "ch. 7, DG_CONTROL / DAT_CAPABILITY / MSG_RESETALL"},
        {"status.sequence",
         "A call made in a state where it is not allowed fails with TWRC_FAILURE and TWCC_SEQERROR, which "
         "DAT_STATUS then gives.",
         "ch. 3, 'The Protocol as a State Machine'; ch. 12, TWCC_SEQERROR; ch. 7, DG_CONTROL / DAT_STATUS / "
         "MSG_GET"},
        {"status.capunsupported",
         "A capability the source does not list fails with TWRC_FAILURE and TWCC_CAPUNSUPPORTED (TWCC_BADCAP "
         "from a TWAIN 1 source), which DAT_STATUS then gives.",
         "ch. 12, TWCC_CAPUNSUPPORTED; ch. 7, DAT_CAPABILITY"},
        {"status.badvalue",
         "Setting a value out of range (CAP_XFERCOUNT 0) fails with TWRC_FAILURE and TWCC_BADVALUE, which "
         "DAT_STATUS then gives.",
         "ch. 10, CAP_XFERCOUNT; ch. 12, TWCC_BADVALUE"},
        {"ops.required",
         "The operations every source must support answer in state 4: DAT_XFERGROUP MSG_GET, DAT_SETUPMEMXFER "
         "MSG_GET, DAT_PENDINGXFERS MSG_GET, DAT_STATUS MSG_GET, DAT_IMAGELAYOUT MSG_GET, MSG_GETDEFAULT, "
         "MSG_SET and MSG_RESET.",
         "ch. 5, 'Requirements to be a TWAIN-Compliant Source' (operations)"},
        {"xfercount.one",
         "With CAP_XFERCOUNT 1 and no dialog the source transfers exactly one image, then its pending count "
         "is 0.",
         "ch. 10, CAP_XFERCOUNT; ch. 7, DG_CONTROL / DAT_PENDINGXFERS / MSG_ENDXFER"},
        {"xfercount.many",
         "With CAP_XFERCOUNT 2 the source transfers at most 2 images, and the pending count steps down to 0.",
         "ch. 10, CAP_XFERCOUNT; ch. 7, DAT_PENDINGXFERS / MSG_ENDXFER"},
        {"xfercount.all",
         "With CAP_XFERCOUNT -1 the source transfers until it has no more: each MSG_ENDXFER counts one down "
         "(or says -1, unknown) and the count reaches 0 within the probe's limit of pages.",
         "ch. 10, CAP_XFERCOUNT; ch. 7, DAT_PENDINGXFERS / MSG_ENDXFER; ch. 3, 'Controlling the State "
         "Transitions' (state 6 to 5)"},
        {"xfer.native",
         "By native transfer, for each pixel type the source offers: the handle is a DIB in global memory "
         "that holds its header, colour table and rows, and DAT_IMAGEINFO agrees with it (width, length, bits "
         "per pixel).",
         "ch. 7, DG_IMAGE / DAT_IMAGENATIVEXFER / MSG_GET and DG_IMAGE / DAT_IMAGEINFO / MSG_GET; ch. 4, "
         "'Native Mode Image Transfer'"},
        {"xfer.memory",
         "By buffered memory transfer, where ICAP_XFERMECH offers it, for each pixel type the source offers: "
         "DAT_SETUPMEMXFER gives a smallest, preferred and largest buffer in that order, and every strip lies "
         "within the image information and the buffer (columns and offsets, BytesPerRow for its columns, rows "
         "within the length, BytesWritten within the buffer), until TWRC_XFERDONE with every row delivered "
         "(a length of -1, unknown, is allowed and said).",
         "ch. 7, DG_CONTROL / DAT_SETUPMEMXFER / MSG_GET and DG_IMAGE / DAT_IMAGEMEMXFER / MSG_GET; ch. 8, "
         "TW_SETUPMEMXFER, TW_IMAGEMEMXFER, TW_IMAGEINFO (ImageLength); ch. 4, 'Buffered Memory Mode Transfer'"},
        {"xfer.file",
         "By file transfer, where ICAP_XFERMECH offers it, for each pixel type the source offers: the source takes "
         "a TWFF_BMP file name with DAT_SETUPFILEXFER, and at TWRC_XFERDONE has written there a new BMP file whose "
         "DIB holds its header, colour table and rows and agrees with DAT_IMAGEINFO.",
         "ch. 7, DG_CONTROL / DAT_SETUPFILEXFER / MSG_SET and DG_IMAGE / DAT_IMAGEFILEXFER / MSG_GET; ch. 10, "
         "ICAP_IMAGEFILEFORMAT (TWFF_BMP); ch. 4, 'Disk File Mode Transfer'"},
        {"xfer.closes",
         "After a transfer without its dialog the source asks to be closed (MSG_CLOSEDSREQ) or can be disabled.",
         "ch. 3, 'Disable the Source' (state 5 to 4); ch. 7, DG_CONTROL / DAT_USERINTERFACE / MSG_DISABLEDS"},
        {"staying.openclose",
         "The source opens and closes twenty times over, and no handle or memory of the process grows with "
         "each round.",
         "ch. 7, DG_CONTROL / DAT_IDENTITY / MSG_OPENDS and MSG_CLOSEDS"},
        {"staying.enabledisable",
         "The source is enabled without its dialog and disabled twenty times over, and no handle or memory of "
         "the process grows with each round.",
         "ch. 7, DG_CONTROL / DAT_USERINTERFACE / MSG_ENABLEDS and MSG_DISABLEDS"},
    };
    return checks;
}

const CheckInfo* FindCheck(const std::string& id) {
    for (const CheckInfo& check : Catalogue())
        if (id == check.id) return &check;
    return nullptr;
}

}  // namespace probe

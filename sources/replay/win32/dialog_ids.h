// Control ids of the Replay Source's dialog resource, shared by the .rc file and the dialog's
// code.
#pragma once

#define IDD_REPLAY 200

#define IDC_RECORDING 2001
#define IDC_CHOOSE 2002
#define IDC_SOURCE 2003
#define IDC_ORIGIN 2004
#define IDC_CALLS 2005
#define IDC_DIVERGENCE 2006
#define IDC_STATUS 2007
#define IDC_PLAY 2008
#define IDC_STEP 2009
#define IDC_CLOSE 2010

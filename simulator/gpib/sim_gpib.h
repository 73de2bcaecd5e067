/* The simulated NI-488.2 library: the driver calls an NI-488 client binds, with
 * their constants, backed by a simulated GPIB bus of boards and simulated analyzers.
 *
 * The library libzeta_sim_gpib.so exports every function below under the names
 * used here and, where the Linux GPIB library spells them differently, under that
 * name too (ibfind beside ibfindA; ibsta, iberr, ibcnt, ibcntl beside the user_
 * status words, which are one variable under two names). libzeta_sim_gpib_linux.so
 * exports only the Linux spellings.
 *
 * Descriptors: a board is addressed by its index (0 to 9) wherever a board
 * descriptor is expected, and ibfind("gpibN") returns N. Device descriptors from
 * ibdev start at 32 and stay valid until ibonl(ud, 0). Board-level traditional
 * calls (ibcmd, ibsic, ibsre, iblines, ibln, ibrsc and the board options of
 * ibconfig/ibask) given a device descriptor act on that device's board.
 *
 * Status words: every call sets ibsta; iberr is set when ERR is, and ibconfig,
 * ibtmo, ibeos, ibeot, ibpad, ibsad, ibsre and ibrsc return the previous setting
 * in iberr on success; ibcnt/ibcntl are set by the calls that move bytes (ibrd,
 * ibwrt, ibcmd, Receive) and by FindLstn (listeners found). The words exist once
 * per process (user_ibsta ...) and once per thread (ThreadIbsta ...).
 *
 * This header is plain C so that any client can use it.
 */
#ifndef ZETA_SIMULATOR_GPIB_SIM_GPIB_H
#define ZETA_SIMULATOR_GPIB_SIM_GPIB_H

#ifdef __cplusplus
extern "C" {
#endif

/* ---- status word (ibsta) ------------------------------------------------------------ */
#define ERR   0x8000 /* the call failed; iberr holds the reason */
#define TIMO  0x4000 /* the time limit ran out */
#define END   0x2000 /* the last byte read came with END, or was the EOS byte with REOS */
#define SRQI  0x1000 /* board: a device asserts SRQ */
#define RQS   0x0800 /* device: it requests service */
#define CMPL  0x0100 /* the call completed */
#define LOK   0x0080 /* board: local lockout sent while REN is asserted; device: locked out */
#define REM   0x0040 /* board: REN asserted; device: in remote state */
#define CIC   0x0020 /* the board is controller in charge */
#define ATN   0x0010 /* ATN asserted (the board last sent commands) */
#define TACS  0x0008 /* the board is addressed to talk */
#define LACS  0x0004 /* the board is addressed to listen */
#define DTAS  0x0002 /* device trigger state (never set: the board is always a controller here) */
#define DCAS  0x0001 /* device clear state (never set) */

/* ---- error numbers (iberr) ------------------------------------------------------------ */
#define EDVR 0  /* invalid descriptor, unknown name, no descriptor free */
#define ECIC 1  /* the board is not controller in charge */
#define ENOL 2  /* no listener: nothing at the address, or nothing on the bus */
#define EADR 3  /* the board is not addressed as the call needs */
#define EARG 4  /* invalid argument */
#define ESAC 5  /* the board is not system controller */
#define EABO 6  /* the transfer ended early: time limit or abort */
#define ENEB 7  /* no such board */
#define EDMA 8
#define EOIP 10
#define ECAP 11
#define EFSO 12
#define EBUS 14
#define ESTB 15
#define ESRQ 16
#define ETAB 20 /* FindLstn: more listeners than the result table holds */

/* ---- time-limit codes (ibtmo, ibdev) --------------------------------------------------- */
#define TNONE   0  /* no limit */
#define T10us   1
#define T30us   2
#define T100us  3
#define T300us  4
#define T1ms    5
#define T3ms    6
#define T10ms   7
#define T30ms   8
#define T100ms  9
#define T300ms  10
#define T1s     11
#define T3s     12
#define T10s    13
#define T30s    14
#define T100s   15
#define T300s   16
#define T1000s  17

/* ---- end-of-string modes (ibeos: mode bits | EOS byte) ---------------------------------- */
#define REOS 0x0400 /* a read ends at the EOS byte */
#define XEOS 0x0800 /* a write sends END with every EOS byte */
#define BIN  0x1000 /* compare all 8 bits of the EOS byte (else the low 7) */

/* ---- options of ibconfig (Ibc) and ibask (Iba share the numbers) ------------------------- */
#define IbcPAD        0x0001
#define IbcSAD        0x0002
#define IbcTMO        0x0003
#define IbcEOT        0x0004
#define IbcPPC        0x0005
#define IbcREADDR     0x0006
#define IbcAUTOPOLL   0x0007
#define IbcCICPROT    0x0008
#define IbcIRQ        0x0009
#define IbcSC         0x000A
#define IbcSRE        0x000B
#define IbcEOSrd      0x000C
#define IbcEOSwrt     0x000D
#define IbcEOScmp     0x000E
#define IbcEOSchar    0x000F
#define IbcPP2        0x0010
#define IbcTIMING     0x0011
#define IbcDMA        0x0012
#define IbcEndBitIsNormal 0x001A
#define IbcUnAddr     0x001B
#define IbcSPollTime  0x0018
#define IbaBNAME      0x0200 /* ibask only: the index of the board a descriptor uses */

/* ---- bus commands (ibcmd) --------------------------------------------------------------- */
#define GTL 0x01 /* go to local (addressed) */
#define SDC 0x04 /* selected device clear */
#define PPC 0x05
#define GET 0x08 /* group execute trigger */
#define TCT 0x09 /* take control */
#define LLO 0x11 /* local lockout (universal) */
#define DCL 0x14 /* device clear (universal) */
#define PPU 0x15
#define SPE 0x18 /* serial poll enable */
#define SPD 0x19 /* serial poll disable */
#define LAD 0x20 /* listen address + primary address */
#define UNL 0x3F
#define TAD 0x40 /* talk address + primary address */
#define UNT 0x5F
#define SAD 0x60 /* secondary address + 0..30 */

/* ---- secondary address forms ------------------------------------------------------------- */
#define NO_SAD  0  /* no secondary address */
#define ALL_SAD (-1) /* ibln: any secondary address */

/* ---- iblines: low byte tells which lines are sensed, high byte which are asserted ---------- */
#define ValidEOI  0x0080
#define ValidATN  0x0040
#define ValidSRQ  0x0020
#define ValidREN  0x0010
#define ValidIFC  0x0008
#define ValidNRFD 0x0004
#define ValidNDAC 0x0002
#define ValidDAV  0x0001
#define BusEOI    0x8000
#define BusATN    0x4000
#define BusSRQ    0x2000
#define BusREN    0x1000
#define BusIFC    0x0800
#define BusNRFD   0x0400
#define BusNDAC   0x0200
#define BusDAV    0x0100

/* ---- IEEE 488.2 calls: addresses and terminations ----------------------------------------- */
/** A primary address in the low byte and NO_SAD or a secondary address (0x60..0x7E) in the high byte. */
typedef short Addr4882_t;
#ifdef __cplusplus
#define NOADDR (static_cast<Addr4882_t>(-1)) /* ends an address list (0xFFFF) */
#define MakeAddr(pad, sad) (static_cast<Addr4882_t>(((pad) & 0xFF) | (((sad) & 0xFF) << 8)))
#else
#define NOADDR ((Addr4882_t)-1) /* ends an address list (0xFFFF) */
#define MakeAddr(pad, sad) ((Addr4882_t)(((pad) & 0xFF) | (((sad) & 0xFF) << 8)))
#endif
#define GetPAD(addr) ((addr) & 0xFF)
#define GetSAD(addr) (((addr) >> 8) & 0xFF)
#define STOPend 0x0100 /* Receive: stop at END only (else the low byte is a stop byte) */

/* ---- status words ------------------------------------------------------------------------- */
extern int  user_ibsta;
extern int  user_iberr;
extern int  user_ibcnt;
extern long user_ibcntl;
int  ThreadIbsta(void);
int  ThreadIberr(void);
int  ThreadIbcnt(void);
long ThreadIbcntl(void);

/* ---- traditional calls -------------------------------------------------------------------- */
int ibask(int ud, int option, int* value);
int ibclr(int ud);
int ibcmd(int ud, const void* commands, long count);
int ibconfig(int ud, int option, int value);
int ibdev(int board, int pad, int sad, int tmo, int eot, int eos);
int ibeos(int ud, int eos);
int ibeot(int ud, int eot);
int ibfindA(const char* name);
int iblines(int ud, short* lines);
int ibln(int ud, int pad, int sad, short* listener);
int ibloc(int ud);
int ibonl(int ud, int online);
int ibpad(int ud, int pad);
int ibpct(int ud);
int ibrd(int ud, void* buffer, long count);
int ibrsc(int ud, int request);
int ibrsp(int ud, char* status_byte);
int ibsad(int ud, int sad);
int ibsic(int ud);
int ibsre(int ud, int enable);
int ibtmo(int ud, int tmo);
int ibtrg(int ud);
int ibwait(int ud, int mask);
int ibwrt(int ud, const void* buffer, long count);

/* ---- IEEE 488.2 calls (board is a board index) -------------------------------------------- */
void DevClear(int board, Addr4882_t address);
void FindLstn(int board, const Addr4882_t* pads, Addr4882_t* results, int limit);
void PassControl(int board, Addr4882_t address);
void ReadStatusByte(int board, Addr4882_t address, short* status_byte);
void Receive(int board, Addr4882_t address, void* buffer, long count, int termination);
void SendIFC(int board);
void Trigger(int board, Addr4882_t address);
void TriggerList(int board, const Addr4882_t* addresses);

#ifdef __cplusplus
}
#endif

#endif /* ZETA_SIMULATOR_GPIB_SIM_GPIB_H */

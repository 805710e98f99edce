// An independent TWS API client (@stoqey/ib, installed by the test into the build tree) driven
// against tessmoor-sim's gateway. It runs one fixed session and prints every event it decodes as one
// JSON line on standard output; the C++ test compares those with what the gateway recorded sending.
//
// usage: node peer.mjs <node_modules prefix> <port> <client id>
import { createRequire } from "node:module";
import path from "node:path";

const [prefix, portText, clientIdText] = process.argv.slice(2);
const require = createRequire(path.join(prefix, "peer-loader.js"));
const { IBApi, EventName } = require("@stoqey/ib");

const port = Number(portText);
const clientId = Number(clientIdText);
const STEP_TIMEOUT_MS = 10000;

const TAGS = [
  "AccountType", "NetLiquidation", "TotalCashValue", "SettledCash", "AccruedCash", "BuyingPower",
  "EquityWithLoanValue", "PreviousEquityWithLoanValue", "GrossPositionValue", "RegTEquity", "RegTMargin", "SMA",
  "InitMarginReq", "MaintMarginReq", "AvailableFunds", "ExcessLiquidity", "Cushion", "FullInitMarginReq",
  "FullMaintMarginReq", "FullAvailableFunds", "FullExcessLiquidity", "LookAheadNextChange",
  "LookAheadInitMarginReq", "LookAheadMaintMarginReq", "LookAheadAvailableFunds", "LookAheadExcessLiquidity",
  "HighestSeverity", "DayTradesRemaining", "Leverage", "$LEDGER:ALL",
].join(",");

function emit(event, fields) {
  process.stdout.write(JSON.stringify({ event, ...fields }) + "\n");
}

const ib = new IBApi({ host: "127.0.0.1", port, maxReqPerSec: 1000 });
const waiters = [];

// Every decoded event is printed, then offered to whoever waits for it.
function on(name, toFields) {
  ib.on(name, (...args) => {
    const fields = toFields(...args);
    emit(name, fields);
    for (const w of [...waiters]) {
      if (w.name === name && w.match(fields)) {
        waiters.splice(waiters.indexOf(w), 1);
        w.resolve(fields);
      }
    }
  });
}

function waitFor(name, match = () => true) {
  return new Promise((resolve, reject) => {
    const w = { name, match, resolve };
    waiters.push(w);
    setTimeout(() => {
      if (waiters.includes(w)) {
        waiters.splice(waiters.indexOf(w), 1);
        reject(new Error(`timed out waiting for ${name}`));
      }
    }, STEP_TIMEOUT_MS);
  });
}

const contractOf = (c) => ({
  conId: c?.conId, symbol: c?.symbol, secType: c?.secType, exchange: c?.exchange,
  primaryExch: c?.primaryExch, currency: c?.currency, localSymbol: c?.localSymbol, tradingClass: c?.tradingClass,
});

on(EventName.server, (version, time) => ({ version, time }));
on(EventName.nextValidId, (orderId) => ({ orderId }));
on(EventName.managedAccounts, (accountsList) => ({ accountsList }));
on(EventName.error, (err, code, reqId) => ({ message: err?.message, code, reqId }));
on(EventName.info, (message, code) => ({ message, code }));
on(EventName.position, (account, contract, pos, avgCost) => ({ account, contract: contractOf(contract), pos, avgCost }));
on(EventName.positionEnd, () => ({}));
on(EventName.accountSummary, (reqId, account, tag, value, currency) => ({ reqId, account, tag, value, currency }));
on(EventName.accountSummaryEnd, (reqId) => ({ reqId }));
on(EventName.pnl, (reqId, dailyPnL, unrealizedPnL, realizedPnL) => ({ reqId, dailyPnL, unrealizedPnL, realizedPnL }));
on(EventName.openOrder, (orderId, contract, order, orderState) => ({
  orderId, contract: contractOf(contract), action: order?.action, totalQuantity: order?.totalQuantity,
  orderType: order?.orderType, lmtPrice: order?.lmtPrice, auxPrice: order?.auxPrice, tif: order?.tif,
  ocaGroup: order?.ocaGroup, ocaType: order?.ocaType, account: order?.account, clientId: order?.clientId,
  permId: order?.permId, parentId: order?.parentId, status: orderState?.status,
}));
on(EventName.orderStatus, (orderId, status, filled, remaining, avgFillPrice, permId, parentId, lastFillPrice, cid) => ({
  orderId, status, filled, remaining, avgFillPrice, permId, parentId, lastFillPrice, clientId: cid,
}));
on(EventName.openOrderEnd, () => ({}));
on(EventName.execDetails, (reqId, contract, exec) => ({
  reqId, orderId: exec?.orderId, symbol: contract?.symbol, execId: exec?.execId, side: exec?.side,
  shares: exec?.shares, price: exec?.price, cumQty: exec?.cumQty, avgPrice: exec?.avgPrice, acctNumber: exec?.acctNumber,
}));
on(EventName.commissionReport, (r) => ({ execId: r?.execId, commission: r?.commission, realizedPNL: r?.realizedPNL }));
on(EventName.symbolSamples, (reqId, descriptions) => ({
  reqId,
  samples: (descriptions ?? []).map((d) => ({
    ...contractOf(d.contract), derivativeSecTypes: d.derivativeSecTypes, description: d.contract?.description,
  })),
}));
on(EventName.contractDetails, (reqId, d) => ({
  reqId, contract: contractOf(d?.contract), minTick: d?.minTick, longName: d?.longName, tradingHours: d?.tradingHours,
  liquidHours: d?.liquidHours, stockType: d?.stockType, marketName: d?.marketName,
}));
on(EventName.contractDetailsEnd, (reqId) => ({ reqId }));
on(EventName.tickPrice, (tickerId, field, value) => ({ tickerId, field, value }));
on(EventName.tickSize, (tickerId, field, value) => ({ tickerId, field, value }));
on(EventName.marketDataType, (reqId, marketDataType) => ({ reqId, marketDataType }));
on(EventName.tickReqParams, (tickerId, minTick, bboExchange, snapshotPermissions) => ({
  tickerId, minTick, bboExchange, snapshotPermissions,
}));

const stock = (symbol) => ({ symbol, secType: "STK", exchange: "SMART", currency: "USD" });

async function session() {
  const ready = waitFor(EventName.nextValidId);
  ib.connect(clientId);
  let nextId = (await ready).orderId;

  const accountsAnswer = waitFor(EventName.managedAccounts);
  ib.reqManagedAccts();
  const account = (await accountsAnswer).accountsList.split(",")[0];

  const positionsDone = waitFor(EventName.positionEnd);
  ib.reqPositions();
  await positionsDone;
  ib.cancelPositions();

  const summaryDone = waitFor(EventName.accountSummaryEnd, (f) => f.reqId === 9001);
  ib.reqAccountSummary(9001, "All", TAGS);
  await summaryDone;
  ib.cancelAccountSummary(9001);

  const ordersDone = waitFor(EventName.openOrderEnd);
  ib.reqAllOpenOrders();
  await ordersDone;

  const samples = waitFor(EventName.symbolSamples, (f) => f.reqId === 9003);
  ib.reqMatchingSymbols(9003, "AA");
  await samples;

  const detailsDone = waitFor(EventName.contractDetailsEnd, (f) => f.reqId === 9004);
  ib.reqContractDetails(9004, stock("AAPL"));
  await detailsDone;

  // Market data: delayed where the account has no live data, one ticker, its first ticks, cancelled.
  ib.reqMarketDataType(3);
  const lastTick = waitFor(EventName.tickPrice, (f) => f.tickerId === 7001 && f.field === 4);
  ib.reqMktData(7001, stock("AAPL"), "", false, false);
  await lastTick;
  ib.cancelMktData(7001);

  const firstPnl = waitFor(EventName.pnl, (f) => f.reqId === 9002);
  ib.reqPnL(9002, account, "");
  await firstPnl;
  ib.cancelPnL(9002);

  // The four order shapes whose bytes the test keeps: LMT/MKT x DAY/GTC.
  const limitDay = nextId++;
  const limitGtc = nextId++;
  const marketDay = nextId++;
  const marketGtc = nextId++;
  const status = (id, s) => waitFor(EventName.orderStatus, (f) => f.orderId === id && f.status === s);
  let pending = status(limitDay, "Submitted");
  ib.placeOrder(limitDay, stock("AAPL"), { action: "BUY", totalQuantity: 100, orderType: "LMT", lmtPrice: 150.25, tif: "DAY", account, transmit: true });
  await pending;
  pending = status(limitGtc, "Submitted");
  ib.placeOrder(limitGtc, stock("AAPL"), { action: "SELL", totalQuantity: 10, orderType: "LMT", lmtPrice: 9999.5, tif: "GTC", account, transmit: true });
  await pending;
  pending = status(marketDay, "Filled");
  ib.placeOrder(marketDay, stock("MSFT"), { action: "BUY", totalQuantity: 10, orderType: "MKT", tif: "DAY", account, transmit: true });
  await pending;
  pending = status(marketGtc, "Filled");
  ib.placeOrder(marketGtc, stock("MSFT"), { action: "SELL", totalQuantity: 10, orderType: "MKT", tif: "GTC", account, transmit: true });
  await pending;

  for (const id of [limitDay, limitGtc]) {
    pending = waitFor(EventName.error, (f) => f.reqId === id && f.code === 202);
    ib.cancelOrder(id);
    await pending;
  }
  pending = waitFor(EventName.error, (f) => f.reqId === marketDay && f.code === 10148);
  ib.cancelOrder(marketDay);
  await pending;

  // Protective orders, as the terminal sends them: a stop and a stop-limit under the market, an OCA
  // member, and a bracket (entry under the market, target above, stop under) whose last child's
  // transmit sends the group, then the entry replaced under its own id with a new price.
  const stop = nextId++;
  const stopLimit = nextId++;
  const ocaMember = nextId++;
  const parent = nextId++;
  const target = nextId++;
  const protect = nextId++;
  pending = status(stop, "Submitted");
  ib.placeOrder(stop, stock("AAPL"), { action: "SELL", totalQuantity: 10, orderType: "STP", auxPrice: 185.5, tif: "DAY", account, transmit: true });
  await pending;
  pending = status(stopLimit, "Submitted");
  ib.placeOrder(stopLimit, stock("AAPL"), { action: "SELL", totalQuantity: 10, orderType: "STP LMT", lmtPrice: 185.4, auxPrice: 185.5, tif: "DAY", account, transmit: true });
  await pending;
  pending = status(ocaMember, "Submitted");
  ib.placeOrder(ocaMember, stock("AAPL"), { action: "SELL", totalQuantity: 5, orderType: "LMT", lmtPrice: 190, tif: "DAY", ocaGroup: "tm-oca-1", ocaType: 1, account, transmit: true });
  await pending;
  const bracket = [
    status(parent, "Submitted"), status(target, "PreSubmitted"), status(protect, "PreSubmitted"),
    ...[parent, target, protect].map((id) => waitFor(EventName.openOrder, (f) => f.orderId === id)),
  ];
  ib.placeOrder(parent, stock("AAPL"), { action: "BUY", totalQuantity: 100, orderType: "LMT", lmtPrice: 186.3, tif: "DAY", account, transmit: false });
  ib.placeOrder(target, stock("AAPL"), { action: "SELL", totalQuantity: 100, orderType: "LMT", lmtPrice: 188.3, tif: "DAY", account, parentId: parent, transmit: false });
  ib.placeOrder(protect, stock("AAPL"), { action: "SELL", totalQuantity: 100, orderType: "STP", auxPrice: 185.8, tif: "DAY", account, parentId: parent, transmit: true });
  await Promise.all(bracket);
  const replaced = [
    waitFor(EventName.openOrder, (f) => f.orderId === parent && f.lmtPrice === 186.31), status(parent, "Submitted"),
  ];
  ib.placeOrder(parent, stock("AAPL"), { action: "BUY", totalQuantity: 100, orderType: "LMT", lmtPrice: 186.31, tif: "DAY", account, transmit: true });
  await Promise.all(replaced);
  // The bracket's stop moved: sent again without its parent it would leave its bracket, and is
  // refused (105); sent again with every field but the price unchanged, it is taken.
  pending = waitFor(EventName.error, (f) => f.reqId === protect && f.code === 105);
  ib.placeOrder(protect, stock("AAPL"), { action: "SELL", totalQuantity: 100, orderType: "STP", auxPrice: 185.81, tif: "DAY", account, transmit: true });
  await pending;
  pending = waitFor(EventName.openOrder, (f) => f.orderId === protect && f.auxPrice === 185.81);
  ib.placeOrder(protect, stock("AAPL"), { action: "SELL", totalQuantity: 100, orderType: "STP", auxPrice: 185.81, tif: "DAY", account, parentId: parent, transmit: true });
  await pending;

  emit("done", {
    orders: { limitDay, limitGtc, marketDay, marketGtc, stop, stopLimit, ocaMember, parent, target, protect },
  });
}

session()
  .then(() => {
    ib.disconnect();
    process.exit(0);
  })
  .catch((e) => {
    emit("failed", { message: String(e?.message ?? e) });
    ib.disconnect();
    process.exit(1);
  });

// The page states the screenshots show.
export const SCENES = [
  { name: 'p0-brand', boot: { elevated: false } },
  { name: 'p0-firstrun', boot: { agreement_accepted: false } },
  { name: 'p0-firstrun-legal', boot: { agreement_accepted: false }, run: (p) => p.click('#frPrivacy') },
  { name: 'p0-uac', boot: { elevated: false }, run: (p) => p.click('#p0Start') },
  { name: 'p0-denied', boot: { elevated: false }, run: (p) => p.evaluate(() => showScreen('p0denied', 0)) },
  { name: 'about', boot: { elevated: false }, answers: { check_version: { value: { checked: true, latest: '0.9.0', has_new: true } } },
    run: (p) => p.click('#p0About') },
  { name: 'problem', run: (p) => p.evaluate(() => showProblem({ title: '扫描没能开始', body: '这个位置无法保存文件，请换一个文件夹。\n路径：/media/u/卡 <a>\'"', mainText: '换个位置', secondText: '关闭' })) }
];
